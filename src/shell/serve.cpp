#include "shell/serve.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "build_constants.hpp"
#include "shell/assets.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/net.hpp"
#include "utils/process.hpp"

namespace zentor::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "zentor_lib::shell::serve";
constexpr std::size_t kMaxQueuedEvents = 10000;
// How often an abandoned wait (stop() during an invoke) looks up.
constexpr std::chrono::milliseconds kStopPoll{100};

// Installs window.__ZENTOR_BRIDGE__ over this server's routes. The event stream
// opens at once, so that events are flowing by the time the page subscribes.
constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  const listeners = new Map();
  const source = new EventSource("/__zentor/events");
  source.onmessage = (message) => {
    let event;
    try {
      event = JSON.parse(message.data);
    } catch {
      return;
    }
    const handlers = listeners.get(event.event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler(event.payload);
      } catch (err) {
        console.error(err);
      }
    }
  };
  const invoke = (name, args) =>
    fetch("/__zentor/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ cmd: String(name), args: args ?? {} }),
    })
      .then((response) => response.json(), () => Promise.reject("Zentor is not reachable"))
      .then((reply) => ("err" in reply ? Promise.reject(reply.err) : reply.ok));
  const listen = (event, handler) => {
    let handlers = listeners.get(event);
    if (!handlers) listeners.set(event, (handlers = new Set()));
    const entry = (payload) => handler(payload);
    handlers.add(entry);
    return () => void handlers.delete(entry);
  };
  Object.defineProperty(window, "__ZENTOR_BRIDGE__", {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
  });
})();
)JS";

// What a browser without the session cookie is shown instead of the page.
constexpr std::string_view kOpenPrintedAddress =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Zentor</title></head><body>"
    "<p>To use Zentor here, open the address that <code>zentor-headless --serve</code> printed when it "
    "started (the line beginning with <code>[serve] open</code>, ending in <code>?token=</code>).</p>"
    "</body></html>\n";

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Takes the next item off a list separated by `sep`, without surrounding blanks.
std::string_view next_item(std::string_view& rest, char sep) {
  auto at = rest.find(sep);
  std::string_view item = trim(rest.substr(0, at));
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return item;
}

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

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

struct Request {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first value of the header, or empty.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
  bool has_header(std::string_view name) const {
    return std::ranges::any_of(headers, [&](const auto& h) { return h.first == name; });
  }
  // The value of one query parameter (no percent-decoding: the token is hex).
  std::optional<std::string_view> query_param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
      std::string_view pair = next_item(rest, '&');
      auto eq = pair.find('=');
      if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    return std::nullopt;
  }
  // Every value the Cookie headers give that name.
  std::vector<std::string_view> cookies(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : headers) {
      if (n != "cookie") continue;
      std::string_view rest = v;
      while (!rest.empty()) {
        std::string_view pair = next_item(rest, ';');
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) out.push_back(pair.substr(eq + 1));
      }
    }
    return out;
  }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Response text(int status, std::string body) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    return r;
  }
  std::string serialise() const {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
    for (const auto& [n, v] : headers) out += fmt::format("{}: {}\r\n", n, v);
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    out += body;
    return out;
  }
};

// Whether the Accept-Encoding header lists "br" with a weight above zero.
bool accepts_brotli(const Request& req) {
  std::string value = lower(req.header("accept-encoding"));
  std::string_view rest = value;
  while (!rest.empty()) {
    std::string_view item = next_item(rest, ',');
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

// One accepted socket: buffered reads against deadlines, whole writes.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  // Reads what has arrived (at least one byte) into the buffer. False at the
  // end of the stream, on an error, or when the deadline passes first.
  bool fill(Clock::time_point deadline) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, remaining_ms(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      char chunk[16384];
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
  }

  bool write_all(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};
        int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  bool send_response(const Response& response) {
    return write_all(response.serialise(), Clock::now() + kResponseWriteTimeout);
  }

  // Reads one request. On failure, the status to answer with (0: the client
  // went away without a request, answer nothing).
  std::expected<Request, int> read_request() {
    auto deadline = Clock::now() + kRequestReadTimeout;
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > kMaxRequestHead) return std::unexpected(431);
      bool had_bytes = !buffer_.empty();
      if (!fill(deadline)) return std::unexpected(had_bytes || Clock::now() >= deadline ? 408 : 0);
    }
    if (head_end > kMaxRequestHead) return std::unexpected(431);
    std::string_view head(buffer_.data(), head_end);
    Request req;

    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::unexpected(400);
    req.method = std::string(line.substr(0, sp1));
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool plain = std::ranges::all_of(target, [](unsigned char c) { return c > 0x20 && c != 0x7f; });
    if (!line.substr(sp2 + 1).starts_with("HTTP/1.") || !plain || !target.starts_with('/') ||
        target.starts_with("//")) {
      return std::unexpected(400);
    }
    auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));

    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      auto end = rest.find("\r\n");
      std::string_view field = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      auto colon = field.find(':');
      if (colon == std::string_view::npos || colon == 0) return std::unexpected(400);
      req.headers.emplace_back(lower(field.substr(0, colon)), std::string(trim(field.substr(colon + 1))));
    }
    buffer_.erase(0, head_end + 4);

    // The size is judged before anything else looks at the request.
    bool chunked = req.has_header("transfer-encoding");
    if (chunked) {
      if (lower(req.header("transfer-encoding")) != "chunked" || req.has_header("content-length")) {
        return std::unexpected(400);
      }
      if (auto status = read_chunked_body(req.body); status != 0) return std::unexpected(status);
    } else if (req.has_header("content-length")) {
      std::string declared = req.header("content-length");
      std::uint64_t length = 0;
      auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
      if (ec == std::errc::result_out_of_range) return std::unexpected(413);
      if (ec != std::errc() || end != declared.data() + declared.size()) return std::unexpected(400);
      if (length > kMaxRequestBody) return std::unexpected(413);
      auto body_deadline = Clock::now() + kRequestReadTimeout;
      while (buffer_.size() < length) {
        if (!fill(body_deadline)) return std::unexpected(408);
      }
      req.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    }
    return req;
  }

 private:
  // 0 when the whole body arrived within the limits, else the status.
  int read_chunked_body(std::string& body) {
    auto deadline = Clock::now() + kRequestReadTimeout;
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        if (buffer_.size() > 1024) return 400;
        if (!fill(deadline)) return 408;
      }
      std::string_view size_text(buffer_.data(), eol);
      size_text = size_text.substr(0, size_text.find(';'));
      std::uint64_t size = 0;
      auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (ec == std::errc::result_out_of_range) return 413;
      if (ec != std::errc() || end != size_text.data() + size_text.size()) return 400;
      if (size > kMaxRequestBody - body.size()) return 413;
      buffer_.erase(0, eol + 2);
      if (size == 0) {
        // Trailer fields, up to the empty line.
        for (;;) {
          while ((eol = buffer_.find("\r\n")) == std::string::npos) {
            if (buffer_.size() > kMaxRequestHead) return 431;
            if (!fill(deadline)) return 408;
          }
          bool last = eol == 0;
          buffer_.erase(0, eol + 2);
          if (last) return 0;
        }
      }
      while (buffer_.size() < size + 2) {
        if (!fill(deadline)) return 408;
      }
      if (buffer_.compare(size, 2, "\r\n") != 0) return 400;
      body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
  }

  int fd_;
  std::string buffer_;
};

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
  std::string token = random_token();
  std::uint16_t port = 0;
  UniqueFd listener;
  int stop_fd = -1;  // eventfd: wakes the acceptor for stop()
  std::thread acceptor;
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards the fields below
  std::condition_variable all_closed;
  std::set<int> open_sockets;
  std::deque<std::shared_ptr<EventStream>> streams;  // oldest first

  ~Impl() {
    if (stop_fd >= 0) ::close(stop_fd);
  }

  bool host_allowed(const Request& req) const {
    auto host = req.header("host");
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  bool origin_allowed(const Request& req) const {
    auto origin = req.header("origin");
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }

  bool has_session(const Request& req) const {
    auto values = req.cookies(kSessionCookie);
    return std::ranges::any_of(values, [&](std::string_view v) { return same_secret(v, token); });
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || stopping || (fds[1].revents & POLLIN)) return;
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex);
        if (open_sockets.size() >= kMaxConnections) {
          static const std::string busy = Response::text(503, "Busy\n").serialise();
          (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          ::close(fd);
          continue;
        }
        open_sockets.insert(fd);
      }
      try {
        std::thread([this, fd] { serve_connection(fd); }).detach();
      } catch (const std::system_error&) {
        forget_socket(fd);
      }
    }
  }

  // The connection's last touch of the server: once the lock is let go, stop()
  // may return and the server be destroyed.
  void forget_socket(int fd) {
    std::lock_guard lock(mutex);
    open_sockets.erase(fd);
    // Closed under the lock, so stop() never shuts down a number that was
    // already handed to another socket.
    ::close(fd);
    all_closed.notify_all();
  }

  void serve_connection(int fd) {
    Connection conn(fd);
    auto request = read_request_or_refuse(conn);
    if (request) handle(conn, *request);
    forget_socket(fd);
  }

  std::optional<Request> read_request_or_refuse(Connection& conn) {
    auto request = conn.read_request();
    if (request) return std::move(*request);
    if (request.error() == 0) return std::nullopt;
    conn.send_response(Response::text(request.error(), std::string(reason_phrase(request.error())) + "\n"));
    // Half-close and wait briefly for the client to take the answer, so that
    // closing over an unread body does not reset the connection before the
    // answer is read. A client that keeps sending is cut off at the deadline.
    ::shutdown(conn.fd(), SHUT_WR);
    auto deadline = Clock::now() + std::chrono::milliseconds(500);
    char sink[16384];
    for (std::size_t drained = 0; drained < kMaxRequestBody;) {
      pollfd p{conn.fd(), POLLIN, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
      ssize_t got = ::recv(conn.fd(), sink, sizeof sink, 0);
      if (got <= 0) break;
      drained += static_cast<std::size_t>(got);
    }
    return std::nullopt;
  }

  void handle(Connection& conn, const Request& req) {
    if (!host_allowed(req)) return (void)conn.send_response(Response::text(403, "Forbidden\n"));

    if (req.method == "GET") {
      if (auto given = req.query_param("token"); given && same_secret(*given, token)) {
        Response r;
        r.status = 303;
        r.headers.emplace_back("Location", req.path);
        r.headers.emplace_back("Set-Cookie",
                               fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kSessionCookie, token));
        r.headers.emplace_back("Cache-Control", "no-store");
        return (void)conn.send_response(r);
      }
    }
    bool session = has_session(req);

    if (req.path == "/__zentor/invoke") {
      if (req.method != "POST") return (void)conn.send_response(Response::text(405, "Method Not Allowed\n"));
      if (!session || !origin_allowed(req) || !req.header("content-type").starts_with("application/json")) {
        return (void)conn.send_response(Response::text(403, "Forbidden\n"));
      }
      return (void)conn.send_response(serve_invoke(req));
    }
    if (req.method != "GET") return (void)conn.send_response(Response::text(405, "Method Not Allowed\n"));
    if (req.path == "/__zentor/events") {
      if (!session) return (void)conn.send_response(Response::text(403, "Forbidden\n"));
      return serve_events(conn);
    }
    if (!session) {
      Response r;
      r.status = 403;
      r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
      r.headers.emplace_back("Content-Security-Policy", std::string(content_security_policy()));
      r.headers.emplace_back("Cache-Control", "no-store");
      r.body = std::string(kOpenPrintedAddress);
      return (void)conn.send_response(r);
    }
    if (req.path == "/__zentor/bridge.js") {
      Response r;
      r.headers.emplace_back("Content-Type", "text/javascript; charset=utf-8");
      r.headers.emplace_back("Cache-Control", "no-cache");
      r.body = std::string(kBridgeScript);
      return (void)conn.send_response(r);
    }
    conn.send_response(serve_asset(req));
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
    if (commands::request_too_deep(req.body)) {
      r.body = commands::reply_line(json::Ordered::object(), std::unexpected(std::string(commands::kRequestTooDeep)));
      return r;
    }
    auto request = json::parse_strict(req.body);
    if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
      return Response::text(400, "expected {\"cmd\":NAME,\"args\":{...}}\n");
    }
    std::string name = (*request)["cmd"].get<std::string>();
    json::Ordered args = json::Ordered::object();
    if (auto a = request->find("args"); a != request->end()) args = std::move(*a);

    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto reply_future = promise->get_future();
    invoke(std::move(name), std::move(args), [promise](commands::Reply reply) { promise->set_value(std::move(reply)); });
    // Every call is answered exactly once (router contract); only stop() gives up.
    while (reply_future.wait_for(kStopPoll) != std::future_status::ready) {
      if (stopping) return Response::text(503, "Stopping\n");
    }
    r.body = commands::reply_line(json::Ordered::object(), reply_future.get());
    return r;
  }

  void serve_events(Connection& conn) {
    auto stream = std::make_shared<EventStream>();
    if (stream->wake_fd < 0) return (void)conn.send_response(Response::text(503, "Busy\n"));
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: connected\n\n";
    // Registered before the client hears "connected", so that every event
    // published after that line reaches it (queued ones go out in the loop).
    add_stream(stream);
    if (!conn.write_all(head, Clock::now() + kResponseWriteTimeout)) return remove_stream(stream);
    for (;;) {
      pollfd fds[2] = {{conn.fd(), POLLIN | POLLRDHUP, 0}, {stream->wake_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(kEventKeepAlive.count()));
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
      if (!out.empty() && !conn.write_all(out, Clock::now() + kResponseWriteTimeout)) break;
    }
    remove_stream(stream);
  }

  void add_stream(const std::shared_ptr<EventStream>& stream) {
    std::shared_ptr<EventStream> dropped;
    {
      std::lock_guard lock(mutex);
      streams.push_back(stream);
      if (streams.size() > kMaxEventStreams) {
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

BridgeServer::BridgeServer(InvokeFn invoke) : impl_(std::make_unique<Impl>()) { impl_->invoke = std::move(invoke); }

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
  for (int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  impl_->all_closed.wait(lock, [&] { return impl_->open_sockets.empty(); });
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
  static constexpr std::string_view tag = "<script src=\"/__zentor/bridge.js\"></script>";
  auto head = html.find("<head>");
  html.insert(head == std::string::npos ? 0 : head + 6, tag);
  return html;
}

commands::Reply headless_shell_command(std::string_view name, const json::Ordered&) {
  if (name == "shell:app_version") return json::Ordered(build::kVersion);
  return std::unexpected(fmt::format("Command {} is not available in zentor-headless", name));
}

}  // namespace zentor::shell
