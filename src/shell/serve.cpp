#include "shell/serve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "build_constants.hpp"
#include "shell/assets.hpp"
#include "shell/http/connection.hpp"
#include "shell/http/message.hpp"
#include "shell/http/request_parser.hpp"
#include "shell/request.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/net.hpp"
#include "utils/process.hpp"

namespace zentor::shell {
namespace {

using http::Clock;
using http::Connection;
using http::lower;
using http::Request;
using http::RequestParser;
using http::Response;
using http::trim;

constexpr std::string_view kTarget = "zentor_lib::shell::serve";
constexpr std::size_t kMaxQueuedEvents = 10000;
// How often an abandoned wait (stop() during an invoke) looks up.
constexpr std::chrono::milliseconds kStopPoll{100};
// How long a refused request's connection stays to let the client read the answer.
constexpr std::chrono::milliseconds kRefusalLinger{500};

// What a page without the session token is sent to.
constexpr std::string_view kOpenPrintedAddress =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Zentor</title></head><body>"
    "<p>To use Zentor here, open the address that <code>zentor-headless --serve</code> printed when it "
    "started (the line beginning with <code>[serve] open</code>, ending in <code>?token=</code>).</p>"
    "</body></html>\n";

// Equal texts, in a time that does not depend on where they first differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) log::fatal(fmt::format("no random bytes for the session token: {}", process::os_error_text(errno)));
    got += static_cast<std::size_t>(n);
  }
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

// Whether the Accept-Encoding header lists "br" with a weight above zero.
bool accepts_brotli(const Request& req) {
  std::string value = lower(req.header("accept-encoding"));
  std::string_view rest = value;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto semi = item.find(';');
    if (trim(item.substr(0, semi)) != "br") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view params = trim(item.substr(semi + 1));
    if (!params.starts_with("q=")) return true;
    double q = 1;
    auto number = params.substr(2);
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), q);
    return ec != std::errc() || q > 0;
  }
  return false;
}

struct EventStream {
  std::mutex mutex;
  std::deque<std::string> queue;
  bool closed = false;
  int wake_fd = -1;  // an eventfd the stream's thread waits on beside its socket

  EventStream() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventStream() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    wake();
  }
};

}  // namespace

struct BridgeServer::Impl {
  InvokeFn invoke;
  ServeLimits limits;
  std::string token = random_token();
  std::uint16_t port = 0;
  UniqueFd listener;
  int stop_fd = -1;   // eventfd: wakes the acceptor for stop()
  int freed_fd = -1;  // eventfd: wakes the acceptor when a slot is given back or changes standing
  std::thread acceptor;
  std::atomic<bool> stopping{false};

  // One accepted connection's claim on a slot.
  enum class Standing { Unproven, Proven, Refused };
  struct Slot {
    Clock::time_point opened;
    Standing standing = Standing::Unproven;
    bool evicted = false;  // shut down to make room; its thread is on the way out
  };

  std::mutex mutex;  // guards the fields below
  std::condition_variable all_closed;
  std::map<int, Slot> slots;                         // every open socket, by descriptor
  std::size_t held = 0;                              // slots not evicted
  std::deque<std::shared_ptr<EventStream>> streams;  // oldest first

  ~Impl() {
    if (stop_fd >= 0) ::close(stop_fd);
    if (freed_fd >= 0) ::close(freed_fd);
  }

  Clock::time_point write_deadline() const { return Clock::now() + limits.response_write_timeout; }

  bool host_allowed(const Request& req) const {
    auto host = req.header("host");
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  bool origin_allowed(std::string_view origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }

  bool has_token(const Request& req) const { return same_secret(req.header(lower(kTokenHeader)), token); }
  // An event stream may carry the token in its query instead: a browser's
  // EventSource cannot add a field.
  bool stream_has_token(const Request& req) const {
    auto given = req.query_param("token");
    return has_token(req) || (given && same_secret(*given, token));
  }

  // ---- Slots -------------------------------------------------------------

  // The connection that gives up its slot to a newcomer: the oldest one that
  // has not proved itself, with the time from which it may be taken. None when
  // every slot is held by a proven connection. Called with the lock held.
  std::optional<std::pair<int, Clock::time_point>> next_victim() const {
    std::optional<std::pair<int, Clock::time_point>> best;
    for (const auto& [fd, slot] : slots) {
      if (slot.evicted || slot.standing == Standing::Proven) continue;
      auto from = slot.standing == Standing::Refused ? slot.opened : slot.opened + limits.head_grace;
      if (!best || from < best->second) best = {fd, from};
    }
    return best;
  }

  void accept_loop() {
    for (;;) {
      // At the cap, the listen queue is left alone until a slot can be had.
      bool take_newcomers = true;
      int timeout = -1;
      {
        std::lock_guard lock(mutex);
        if (held >= limits.max_connections) {
          if (auto victim = next_victim(); victim && victim->second > Clock::now()) {
            take_newcomers = false;
            timeout = http::remaining_ms(victim->second) + 1;
          }
        }
      }
      pollfd fds[3] = {{stop_fd, POLLIN, 0}, {freed_fd, POLLIN, 0}, {take_newcomers ? listener.get() : -1, POLLIN, 0}};
      int n = ::poll(fds, 3, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || stopping || (fds[0].revents & POLLIN)) return;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(freed_fd, &count, sizeof count);
      }
      if (!(fds[2].revents & POLLIN)) continue;
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!admit(fd)) {
        static const std::string busy = Response::text(503, "Busy\n").serialise();
        (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        continue;
      }
      try {
        std::thread([this, fd] { serve_connection(fd); }).detach();
      } catch (const std::system_error&) {
        forget_socket(fd);
      }
    }
  }

  // Gives the new connection a slot, taking one from an unproven connection
  // when all are held. False when every slot is held by a proven connection.
  bool admit(int fd) {
    std::lock_guard lock(mutex);
    if (held >= limits.max_connections) {
      auto victim = next_victim();
      if (!victim || victim->second > Clock::now()) return false;
      slots[victim->first].evicted = true;
      --held;
      // Its thread wakes, finds the stream ended and gives the socket back.
      ::shutdown(victim->first, SHUT_RDWR);
    }
    slots[fd] = Slot{.opened = Clock::now()};
    ++held;
    return true;
  }

  // The acceptor is woken: a proven connection may leave no slot to wait for,
  // a refused one gives its slot up at once.
  void set_standing(int fd, Standing standing) {
    std::lock_guard lock(mutex);
    slots[fd].standing = standing;
    std::uint64_t one = 1;
    (void)!::write(freed_fd, &one, sizeof one);
  }

  // The connection's last touch of the server: once the lock is let go, stop()
  // may return and the server be destroyed.
  void forget_socket(int fd) {
    std::lock_guard lock(mutex);
    if (auto it = slots.find(fd); it != slots.end()) {
      if (!it->second.evicted) --held;
      slots.erase(it);
    }
    // Closed under the lock, so stop() or an eviction never shuts down a
    // number that was already handed to another socket.
    ::close(fd);
    std::uint64_t one = 1;
    (void)!::write(freed_fd, &one, sizeof one);
    all_closed.notify_all();
  }

  // ---- One connection ----------------------------------------------------

  void serve_connection(int fd) {
    Connection conn(fd);
    if (auto request = read_request(conn)) handle(conn, *request);
    forget_socket(fd);
  }

  // Reads one request; answers and drops a refused one (nothing at all for a
  // client that went away without sending a byte in time).
  std::optional<Request> read_request(Connection& conn) {
    RequestParser parser({.max_head = limits.max_request_head, .max_body = limits.max_request_body});
    auto deadline = Clock::now() + limits.request_read_timeout;
    while (parser.progress() == RequestParser::Progress::NeedMore && !parser.head_complete()) {
      if (!conn.read_some(parser, deadline)) {
        if (parser.started() || Clock::now() >= deadline) refuse(conn, 408);
        return std::nullopt;
      }
    }
    if (parser.head_complete()) {
      const Request& head = parser.request();
      bool proven = host_allowed(head) && (head.path == "/__zentor/events" ? stream_has_token(head) : has_token(head));
      set_standing(conn.fd(), proven ? Standing::Proven : Standing::Refused);
    }
    deadline = Clock::now() + limits.request_read_timeout;
    while (parser.progress() == RequestParser::Progress::NeedMore) {
      if (!conn.read_some(parser, deadline)) {
        refuse(conn, 408);
        return std::nullopt;
      }
    }
    if (parser.progress() == RequestParser::Progress::Failed) {
      refuse(conn, parser.status());
      return std::nullopt;
    }
    return parser.take_request();
  }

  void refuse(Connection& conn, int status) {
    conn.refuse(status, write_deadline(), kRefusalLinger, limits.max_request_body);
  }

  void send(Connection& conn, const Response& response) { conn.send(response, write_deadline()); }

  // ---- Routes ------------------------------------------------------------

  void handle(Connection& conn, const Request& req) {
    if (!host_allowed(req)) return send(conn, Response::text(403, "Forbidden\n"));

    if (req.path == "/__zentor/invoke") {
      if (req.method != "POST") return send(conn, Response::text(405, "Method Not Allowed\n"));
      if (!has_token(req) || !origin_allowed(req.header("origin")) ||
          !req.header("content-type").starts_with("application/json")) {
        return send(conn, Response::text(403, "Forbidden\n"));
      }
      return send(conn, serve_invoke(req));
    }
    if (req.method != "GET") return send(conn, Response::text(405, "Method Not Allowed\n"));
    if (req.path == "/__zentor/events") {
      // A browser sends no Origin on a same-origin GET; a foreign page's always does.
      bool foreign = req.has_header("origin") && !origin_allowed(req.header("origin"));
      if (!stream_has_token(req) || foreign) return send(conn, Response::text(403, "Forbidden\n"));
      return serve_events(conn);
    }
    if (req.path == "/__zentor/open") {
      Response r;
      r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      r.headers.emplace_back("Content-Security-Policy", std::string(content_security_policy()));
      r.headers.emplace_back("Cache-Control", "no-store");
      r.body = std::string(kOpenPrintedAddress);
      return send(conn, r);
    }
    send(conn, serve_asset(req));
  }

  Response serve_asset(const Request& req) const {
    const EmbeddedAsset* asset = resolve_asset(req.path);
    if (!asset) return Response::text(404, "Not found\n");
    Response r;
    r.headers.emplace_back("Content-Type", std::string(media_type_for(asset->path)));
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    bool html = asset->path.ends_with(".html");
    if (!html) r.headers.emplace_back("Vary", "Accept-Encoding");
    if (!html && accepts_brotli(req)) {
      // As stored: never compressed again here.
      r.headers.emplace_back("Content-Encoding", "br");
      r.body.assign(reinterpret_cast<const char*>(asset->compressed.data()), asset->compressed.size());
      return r;
    }
    auto body = decompress_asset(*asset);
    if (!body) return Response::text(500, body.error() + "\n");
    if (html) {
      // The page gains the bridge script, so it goes decompressed; it is small.
      r.headers.emplace_back("Content-Security-Policy", std::string(content_security_policy()));
      r.body = with_bridge_script(std::move(*body));
    } else {
      r.body = std::move(*body);
    }
    return r;
  }

  Response serve_invoke(const Request& req) {
    Response r;
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("Content-Type", "application/json");
    // A request too deep to read may still be a page's call: it is answered as
    // one. Any other refusal is a client's fault: 400 with the refusal's text,
    // which the page's bridge rejects with.
    auto request = parse_request(req.body);
    if (!request && !request.error().too_deep) return Response::text(400, request.error().message + "\n");
    if (!request) {
      r.body = commands::reply_line(json::Ordered::object(), std::unexpected(std::move(request.error().message)));
      return r;
    }

    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto reply_future = promise->get_future();
    invoke(std::move(request->name), std::move(request->args),
           [promise](commands::Reply reply) { promise->set_value(std::move(reply)); });
    // Every call is answered exactly once (router contract); only stop() gives up.
    while (reply_future.wait_for(kStopPoll) != std::future_status::ready) {
      if (stopping) return Response::text(503, "Stopping\n");
    }
    // A reply of every server is megabytes: it goes out in the pieces it was built in.
    auto line = commands::reply_line_parts(json::Ordered::object(), reply_future.get());
    r.body = std::move(line.head);
    if (!line.tail.empty()) {
      // Moved in one by one: a braced list would copy the text.
      r.more_body.push_back(std::move(line.text));
      r.more_body.emplace_back(line.tail);
    }
    return r;
  }

  void serve_events(Connection& conn) {
    auto stream = std::make_shared<EventStream>();
    if (stream->wake_fd < 0) return send(conn, Response::text(503, "Busy\n"));
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: connected\n\n";
    // Registered before the client hears "connected", so that every event
    // published after that line reaches it (queued ones go out in the loop).
    add_stream(stream);
    if (!conn.write_all(head, write_deadline())) return remove_stream(stream);
    for (;;) {
      pollfd fds[2] = {{conn.fd(), POLLIN | POLLRDHUP, 0}, {stream->wake_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(limits.event_keep_alive.count()));
      if (n < 0 && errno == EINTR) continue;
      // A browser sends nothing on an event stream: readable means it went away.
      if (n < 0 || fds[0].revents != 0) break;
      std::string out;
      if (n == 0) {
        out = ": keep-alive\n\n";
      } else {
        std::uint64_t count;
        (void)!::read(stream->wake_fd, &count, sizeof count);
        std::lock_guard lock(stream->mutex);
        if (stream->closed) break;
        for (auto& m : stream->queue) out += m;
        stream->queue.clear();
      }
      if (!out.empty() && !conn.write_all(out, write_deadline())) break;
    }
    remove_stream(stream);
  }

  void add_stream(const std::shared_ptr<EventStream>& stream) {
    std::shared_ptr<EventStream> dropped;
    {
      std::lock_guard lock(mutex);
      streams.push_back(stream);
      if (streams.size() > limits.max_event_streams) {
        dropped = std::move(streams.front());
        streams.pop_front();
      }
    }
    if (dropped) dropped->close();
  }

  void remove_stream(const std::shared_ptr<EventStream>& stream) {
    std::lock_guard lock(mutex);
    std::erase(streams, stream);
  }
};

// ---- Starting and stopping the server ------------------------------------

BridgeServer::BridgeServer(InvokeFn invoke, ServeLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->invoke = std::move(invoke);
  impl_->limits = limits;
}

BridgeServer::~BridgeServer() { stop(); }

const std::string& BridgeServer::token() const { return impl_->token; }

std::expected<std::uint16_t, std::string> BridgeServer::start(std::uint16_t port) {
  auto fail = [port](int err) {
    return std::unexpected(fmt::format("Failed to listen on 127.0.0.1:{}: {}", port, process::os_error_text(err)));
  };
  auto listening = net::listen_loopback(port, 128);
  if (!listening) return fail(listening.error());
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listening->get(), reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->listener = std::move(*listening);
  impl_->port = ntohs(addr.sin_port);
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->stop_fd < 0) return fail(errno);
  impl_->freed_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->freed_fd < 0) return fail(errno);
  Impl* impl = impl_.get();
  try {
    impl_->acceptor = std::thread([impl] { impl->accept_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Failed to listen on 127.0.0.1:{}: {}", port, e.what()));
  }
  log::info(kTarget, "Serving the front end on http://127.0.0.1:{}/", impl_->port);
  return impl_->port;
}

void BridgeServer::stop() {
  if (!impl_->acceptor.joinable()) return;
  impl_->stopping = true;
  std::uint64_t one = 1;
  (void)!::write(impl_->stop_fd, &one, sizeof one);
  impl_->acceptor.join();
  impl_->listener.reset();
  std::vector<std::shared_ptr<EventStream>> streams;
  {
    std::lock_guard lock(impl_->mutex);
    streams.assign(impl_->streams.begin(), impl_->streams.end());
  }
  for (auto& stream : streams) stream->close();
  std::unique_lock lock(impl_->mutex);
  for (const auto& [fd, slot] : impl_->slots) ::shutdown(fd, SHUT_RDWR);
  impl_->all_closed.wait(lock, [&] { return impl_->slots.empty(); });
}

void BridgeServer::publish(std::string_view event, const nlohmann::json& payload) {
  nlohmann::json message = {{"event", std::string(event)}, {"payload", payload}};
  std::string text = "data: " + json::compact(message) + "\n\n";
  std::vector<std::shared_ptr<EventStream>> targets;
  {
    std::lock_guard lock(impl_->mutex);
    targets.assign(impl_->streams.begin(), impl_->streams.end());
  }
  for (auto& stream : targets) {
    {
      std::lock_guard lock(stream->mutex);
      if (stream->queue.size() >= kMaxQueuedEvents) stream->queue.pop_front();
      stream->queue.push_back(text);
    }
    stream->wake();
  }
}

std::string_view content_security_policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; "
         "frame-ancestors 'none'; form-action 'none'";
}

std::string with_bridge_script(std::string html) {
  static const std::string tag = fmt::format("<script src=\"{}\"></script>", kBridgeScriptPath);
  auto head = html.find("<head>");
  html.insert(head == std::string::npos ? 0 : head + 6, tag);
  return html;
}

commands::Reply headless_shell_command(std::string_view name, const json::Ordered&) {
  if (name == "shell:app_version") return json::Ordered(build::kVersion);
  return std::unexpected(fmt::format("Command {} is not available in zentor-headless", name));
}

}  // namespace zentor::shell
