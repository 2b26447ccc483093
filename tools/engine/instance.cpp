/*
 * Runs one configuration as threads over plain sockets. Each SOCKS or HTTP listener has an accept
 * loop that hands every client to its own detached thread; that thread parses the request, lets
 * open_outbound pick a route and dial, then pumps bytes in relay. relay adds to two atomic
 * counters, which sampler_loop turns into per-second figures that the control API streams.
 * Blocking waits also watch stop_fd_, so one write in stop() wakes them. start must finish before
 * anything is served, and stop must see all threads gone before descriptors are closed.
 */
#include "instance.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "route.hpp"

namespace engine {
namespace {

// Given afresh to each read or write of a SOCKS or HTTP exchange, so it does not bound the whole
// handshake. Once relay starts it no longer applies: an idle tunnel is kept open.
constexpr int kHandshakeTimeoutMs = 30'000;
constexpr int kApiReadTimeoutMs = 10'000;
constexpr auto kServerProbeTimeout = std::chrono::seconds(5);
constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr size_t kRelayBuffer = 64 * 1024;
constexpr size_t kMaxHead = 64 * 1024;

std::string inbound_name(const Inbound& in) { return fmt::format("inbound/{}[{}]", in.type, in.tag); }
std::string outbound_name(const Outbound& out) { return fmt::format("outbound/{}[{}]", out.type, out.tag); }

// Reads an HTTP head (through the empty line); `rest` gets what followed it.
bool read_head(int fd, std::string& head, std::string& rest, int timeout_ms, int stop_fd) {
  // The buffer is searched before its size is checked, so a complete head is accepted even if the
  // last chunk took the buffer past kMaxHead. Without an empty line, reading ends once more than
  // 65536 bytes are held, so the buffer never exceeds 65536 + 4096.
  std::string buf;
  char chunk[4096];
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buf.substr(0, end + 4);
      rest = buf.substr(end + 4);
      return true;
    }
    if (buf.size() > kMaxHead) return false;
    long n = read_some(fd, chunk, sizeof chunk, timeout_ms, stop_fd);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

struct RequestHead {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
};

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal walks b for a.size() characters. The casts matter
  // because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits at the first and last space: "GET / HTTP/1.1" has them at 3 and 5, giving "GET", "/" and
// "HTTP/1.1". With a single space both positions are equal and the line is rejected.
std::optional<RequestHead> parse_head(std::string_view head) {
  RequestHead r;
  auto line_end = head.find("\r\n");
  auto line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = line.substr(sp2 + 1);
  if (r.method.empty() || r.target.empty() || !r.version.starts_with("HTTP/1.")) return std::nullopt;
  // line_end is a real position here, because read_head only returns heads that contain an empty
  // line. Callers must keep to such heads.
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    // end == pos is the empty line that closes the headers.
    if (end == std::string_view::npos || end == pos) break;
    auto h = head.substr(pos, end - pos);
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
    pos = end + 2;
  }
  return r;
}

// Content-Length 0 with Connection: close tells the client that nothing follows; the accept loop
// closes the socket once the handler returns.
std::string simple_response(int status, std::string_view reason) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, reason);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // The status hook may ask for any code from 100 to 599, so codes not listed still need some
    // text: 418 gives "HTTP/1.1 418 Status".
    default: return "Status";
  }
}

std::string json_response(int status, const std::string& body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      reason_phrase(status), body.size(), body);
}

// Compares without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b) {
  // The loop indexes b by the length of a, so unequal lengths must leave first. After that diff
  // gathers the differing bits of every byte and is looked at only once, at the end.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Instance::Instance(const Config& config, const Hooks& hooks, bool tun_open)
    : config_(config), hooks_(hooks), tun_open_(tun_open) {}

// Covers the error returns of start as well: with no threads running, stop() just closes whatever
// is still open.
Instance::~Instance() { stop(); }

std::expected<std::unique_ptr<Instance>, std::string> Instance::start(const Config& config, const Hooks& hooks,
                                                                      bool tun_open) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Instance> self(new Instance(config, hooks, tun_open));
  self->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (self->stop_fd_ < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
  // Used only before any thread exists. It clears the list and resets api_fd_ so that the stop()
  // run by the destructor does not close the same descriptors twice.
  auto close_all = [&] {
    for (auto& l : self->listeners_) ::close(l.fd);
    self->listeners_.clear();
    if (self->api_fd_ >= 0) ::close(self->api_fd_);
    self->api_fd_ = -1;
  };
  // Walks the instance's own copy, not the parameter: each Listener keeps a pointer to its
  // Inbound, which must stay valid after the caller's Config is gone. For the same reason
  // config_.inbounds must not change later.
  for (auto& in : self->config_.inbounds) {
    if (in.type == "tun") continue;
    auto fd = listen_tcp(in.listen, in.listen_port);
    if (!fd) {
      close_all();
      return std::unexpected(fmt::format("start {}: {}", inbound_name(in), fd.error()));
    }
    // The port is asked of the socket rather than copied from the configuration; configs_document
    // reports this value.
    self->listeners_.push_back({*fd, &in, local_port(*fd)});
  }
  // Without the delay hook the control port is opened here, so a busy port fails the start. With a
  // delay api_fd_ stays -1, and api_loop takes that as the sign to open it later.
  if (self->config_.control_api && hooks.api_delay_ms == 0) {
    auto& api = *self->config_.control_api;
    auto fd = listen_tcp(api.host, api.port);
    if (!fd) {
      close_all();
      return std::unexpected(fmt::format("start clash-api: {}", fd.error()));
    }
    self->api_fd_ = *fd;
  }
  Instance* raw = self.get();
  // Threads start only when every listener is open, so the error paths above have nothing to join.
  // The raw pointer is good for their whole life because stop() joins them before the object goes
  // away.
  for (auto& l : self->listeners_) self->threads_.emplace_back([raw, l] { raw->accept_loop(l); });
  if (self->config_.control_api) self->threads_.emplace_back([raw] { raw->api_loop(raw->api_fd_); });
  self->threads_.emplace_back([raw] { raw->sampler_loop(); });
  return self;
}

void Instance::stop() {
  // Makes a second call harmless, as when the owner calls stop() and the destructor follows. The
  // flag is a plain bool, so calls must not overlap.
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  uint64_t one = 1;
  // The eventfd counter is not read back here, so the descriptor stays readable and wakes present
  // and later waiters alike.
  if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
  {
    // stopping_ is set without this mutex. Taking it before notifying means a waiter has either
    // yet to test the flag or is already asleep; otherwise the wake-up could fall between its test
    // and its sleep and be lost.
    std::lock_guard lock(traffic_mutex_);
    traffic_cv_.notify_all();
  }
  // Accept loops are joined before connections are counted, since they are the ones that call
  // spawn: after this active_ can only fall. Descriptors are closed last, because connection
  // threads still poll stop_fd_ until they end.
  for (auto& t : threads_) t.join();
  threads_.clear();
  {
    std::unique_lock lock(conn_mutex_);
    conn_cv_.wait(lock, [this] { return active_ == 0; });
  }
  for (auto& l : listeners_) ::close(l.fd);
  listeners_.clear();
  if (api_fd_ >= 0) ::close(api_fd_);
  api_fd_ = -1;
  if (stop_fd_ >= 0) ::close(stop_fd_);
  stop_fd_ = -1;
}

// Counts the connection in the calling thread, before the new one exists, so stop() cannot miss a
// thread that has not yet run.
void Instance::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(conn_mutex_);
    ++active_;
  }
  std::thread([this, fn = std::move(fn)]() mutable {
    fn();
    // Destroys the captures before the count drops. Once active_ reaches zero the instance may be
    // destroyed, so the count and notification come last, under the mutex that stop() needs in
    // order to go on.
    fn = nullptr;
    std::lock_guard lock(conn_mutex_);
    --active_;
    conn_cv_.notify_all();
  }).detach();
}

void Instance::accept_loop(Listener listener) {
  for (;;) {
    if (wait_fd(listener.fd, POLLIN, -1, stop_fd_) != Wait::Ready) return;
    int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      // When descriptors or memory run out, the waiting client stays queued and the listener
      // remains ready, so retrying at once would spin. Waiting on stop_fd_ gives a 100 ms pause
      // that a stop can cut short.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (wait_fd(stop_fd_, POLLIN, 100, -1) == Wait::Ready) return;
      }
      continue;
    }
    const Inbound* in = listener.inbound;
    // The client descriptor belongs to this lambda: handlers return from any point without closing
    // it. The Inbound pointer outlives the thread because stop() waits for active_ to reach zero.
    spawn([this, c, in] {
      if (in->type == "socks")
        handle_socks(c, *in);
      else
        handle_http(c, *in);
      ::close(c);
    });
  }
}

// On success the caller owns the returned descriptor and must close it; on failure nothing is left
// open. Failures are logged here, except a stop, so callers only translate the Failure into their
// protocol's answer.
std::expected<int, Instance::Failure> Instance::open_outbound(const Inbound& in, const Dest& dest, uint64_t id,
                                                              int64_t start) {
  auto& log = logger();
  log.log_conn(Level::Info, id, start, fmt::format("{}: inbound connection to {}", inbound_name(in), dest.str()));
  const Outbound& out = select_outbound(config_, dest);
  auto kind_of = [](DialError::Kind k) {
    switch (k) {
      case DialError::Refused: return Failure::Refused;
      case DialError::Timeout: return Failure::Timeout;
      case DialError::Unreachable: return Failure::Unreachable;
      case DialError::NoHost: return Failure::NoHost;
      case DialError::Stopped: return Failure::Stopped;
      default: return Failure::Other;
    }
  };
  if (out.type == "block") {
    log.log_conn(Level::Info, id, start, fmt::format("{}: blocked connection to {}", outbound_name(out), dest.str()));
    return std::unexpected(Failure::Blocked);
  }
  if (out.is_proxy()) {
    // The proxy protocol itself is not spoken: the server only has to answer on
    // its TCP port, then the destination is reached directly.
    Dest server;
    // A literal address is stored parsed and in its normal text form; a host name leaves ip empty.
    server.ip = IpAddr::parse(out.server);
    server.host = server.ip ? server.ip->str() : out.server;
    server.port = out.server_port;
    auto probe = dial(server, kServerProbeTimeout, stop_fd_);
    if (!probe) {
      if (probe.error().kind != DialError::Stopped) {
        log.log_conn(Level::Error, id, start,
                     fmt::format("connection: open connection to {} using {}: {}", dest.str(), outbound_name(out),
                                 probe.error().text));
      }
      return std::unexpected(kind_of(probe.error().kind));
    }
    ::close(*probe);
  }
  // For a proxy outbound this is the second dial in a row, so the client may wait for the 5 s
  // probe limit and then the 10 s limit here.
  auto fd = dial(dest, kDialTimeout, stop_fd_);
  if (!fd) {
    if (fd.error().kind != DialError::Stopped) {
      if (out.is_proxy()) {
        log.log_conn(Level::Error, id, start,
                     fmt::format("{}: {} could not reach {}: {}", inbound_name(in), outbound_name(out), dest.str(),
                                 fd.error().text));
      } else {
        log.log_conn(Level::Error, id, start,
                     fmt::format("connection: open connection to {} using {}: {}", dest.str(), outbound_name(out),
                                 fd.error().text));
      }
    }
    return std::unexpected(kind_of(fd.error().kind));
  }
  log.log_conn(Level::Info, id, start, fmt::format("{}: outbound connection to {}", outbound_name(out), dest.str()));
  return *fd;
}

// Works in strict order: greeting, method choice, request, dial, reply, relay. A short read or
// wrong version byte ends the connection without a reply.
void Instance::handle_socks(int fd, const Inbound& in) {
  const uint64_t id = next_id_++;
  const int64_t start = steady_ms();
  logger().log_conn(Level::Info, id, start,
                    fmt::format("{}: inbound connection from {}", inbound_name(in), peer_str(fd)));
  uint8_t hello[2];
  if (!read_exact(fd, hello, 2, kHandshakeTimeoutMs, stop_fd_) || hello[0] != 5) return;
  uint8_t methods[255];
  // The count is one byte, so at most 255 methods arrive and the array always holds them.
  if (!read_exact(fd, methods, hello[1], kHandshakeTimeoutMs, stop_fd_)) return;
  // Only method 0, no authentication, is offered. An empty list also ends here, since find then
  // returns the end at once.
  if (std::find(methods, methods + hello[1], uint8_t{0}) == methods + hello[1]) {
    const uint8_t refuse[2] = {5, 0xff};
    write_all(fd, refuse, 2, kHandshakeTimeoutMs, stop_fd_);
    return;
  }
  const uint8_t accept[2] = {5, 0};
  if (!write_all(fd, accept, 2, kHandshakeTimeoutMs, stop_fd_)) return;

  // Sends a failure reply with an all-zero IPv4 address and port, as there is no bound socket to
  // report. The caller returns right after it.
  auto reply = [&](uint8_t rep) {
    const uint8_t r[10] = {5, rep, 0, 1, 0, 0, 0, 0, 0, 0};
    write_all(fd, r, sizeof r, kHandshakeTimeoutMs, stop_fd_);
  };
  uint8_t req[4];
  if (!read_exact(fd, req, 4, kHandshakeTimeoutMs, stop_fd_) || req[0] != 5) return;
  Dest dest;
  if (req[3] == 1 || req[3] == 4) {
    IpAddr ip;
    ip.family = req[3] == 1 ? AF_INET : AF_INET6;
    if (!read_exact(fd, ip.b.data(), req[3] == 1 ? 4 : 16, kHandshakeTimeoutMs, stop_fd_)) return;
    dest.ip = ip;
    dest.host = ip.str();
  } else if (req[3] == 3) {
    uint8_t len;
    if (!read_exact(fd, &len, 1, kHandshakeTimeoutMs, stop_fd_)) return;
    std::string name(len, '\0');
    if (!read_exact(fd, name.data(), len, kHandshakeTimeoutMs, stop_fd_)) return;
    if (name.empty()) {
      reply(0x04);
      return;
    }
    // Clients may send an address as text in the name field; parsing it makes the request equal to
    // one of type 1 or 4.
    dest.ip = IpAddr::parse(name);
    if (dest.ip) {
      dest.host = dest.ip->str();
    } else {
      // Rule domains are held in lower case, so the name is folded to match them.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      dest.host = name;
    }
  } else {
    reply(0x08);
    return;
  }
  uint8_t port[2];
  if (!read_exact(fd, port, 2, kHandshakeTimeoutMs, stop_fd_)) return;
  // The port comes high byte first: bytes 1 and 187 give 1 * 256 + 187 = 443.
  dest.port = static_cast<uint16_t>((port[0] << 8) | port[1]);
  // The command is judged only now, after the whole request has been read, whereas an unknown
  // address type must be refused earlier because its length is unknown.
  if (req[1] != 1) {
    reply(0x07);
    return;
  }
  auto remote = open_outbound(in, dest, id, start);
  if (!remote) {
    switch (remote.error()) {
      case Failure::Blocked: reply(0x02); break;
      case Failure::Refused: reply(0x05); break;
      case Failure::Unreachable: reply(0x03); break;
      case Failure::Timeout:
      case Failure::NoHost: reply(0x04); break;
      // During a stop the client gets no reply, just the closed connection.
      case Failure::Stopped: break;
      case Failure::Other: reply(0x01); break;
    }
    return;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(*remote, reinterpret_cast<sockaddr*>(&local), &len);
  std::vector<uint8_t> ok = {5, 0, 0};
  if (local.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&local);
    ok.push_back(4);
    auto* a = reinterpret_cast<const uint8_t*>(&s->sin6_addr);
    ok.insert(ok.end(), a, a + 16);
    ok.push_back(static_cast<uint8_t>(ntohs(s->sin6_port) >> 8));
    ok.push_back(static_cast<uint8_t>(ntohs(s->sin6_port) & 0xff));
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&local);
    ok.push_back(1);
    auto* a = reinterpret_cast<const uint8_t*>(&s->sin_addr);
    ok.insert(ok.end(), a, a + 4);
    ok.push_back(static_cast<uint8_t>(ntohs(s->sin_port) >> 8));
    ok.push_back(static_cast<uint8_t>(ntohs(s->sin_port) & 0xff));
  }
  // Nothing is pending for relay: every read above asked for an exact count, so any early client
  // data is still in the socket.
  if (write_all(fd, ok.data(), ok.size(), kHandshakeTimeoutMs, stop_fd_)) relay(fd, *remote, {});
  ::close(*remote);
}

void Instance::handle_http(int fd, const Inbound& in) {
  const uint64_t id = next_id_++;
  const int64_t start = steady_ms();
  logger().log_conn(Level::Info, id, start,
                    fmt::format("{}: inbound connection from {}", inbound_name(in), peer_str(fd)));
  std::string head, rest;
  if (!read_head(fd, head, rest, kHandshakeTimeoutMs, stop_fd_)) return;
  auto req = parse_head(head);
  auto answer = [&](int status, std::string_view reason) {
    write_all(fd, simple_response(status, reason), kHandshakeTimeoutMs, stop_fd_);
  };
  if (!req) return answer(400, "Bad Request");
  auto failed = [&](Failure f) {
    if (f == Failure::Stopped) return;
    if (f == Failure::Blocked)
      answer(403, "Forbidden");
    else
      answer(502, "Bad Gateway");
  };

  if (req->method == "CONNECT") {
    auto dest = parse_host_port(req->target);
    if (!dest) return answer(400, "Bad Request");
    auto remote = open_outbound(in, *dest, id, start);
    if (!remote) return failed(remote.error());
    // A client may send tunnel data right behind the CONNECT head; read_head has already taken it
    // off the socket, so it is passed on as rest.
    if (write_all(fd, std::string_view("HTTP/1.1 200 Connection established\r\n\r\n"), kHandshakeTimeoutMs, stop_fd_)) {
      relay(fd, *remote, std::move(rest));
    }
    ::close(*remote);
    return;
  }

  // Absolute-form request: forwarded in origin form, one request per connection.
  std::string_view target = req->target;
  if (target.size() < 7 || !iequals(target.substr(0, 7), "http://")) return answer(400, "Bad Request");
  target.remove_prefix(7);
  auto path_start = target.find_first_of("/?");
  std::string_view authority = target.substr(0, path_start);
  std::string path = path_start == std::string_view::npos ? "/" : std::string(target.substr(path_start));
  if (path.front() == '?') path.insert(path.begin(), '/');
  if (authority.empty() || authority.find('@') != std::string_view::npos) return answer(400, "Bad Request");
  std::optional<Dest> dest;
  // An IPv6 literal holds colons of its own, so in brackets only "]:" marks a port: "[::1]"
  // becomes "[::1]:80", while "[::1]:8080" is left as it is.
  bool has_port = authority.front() == '[' ? authority.find("]:") != std::string_view::npos
                                           : authority.find(':') != std::string_view::npos;
  dest = parse_host_port(has_port ? std::string(authority) : fmt::format("{}:80", authority));
  if (!dest) return answer(400, "Bad Request");

  std::string forward = fmt::format("{} {} {}\r\n", req->method, path, req->version);
  bool has_host = false;
  for (auto& [name, value] : req->headers) {
    // These headers concern only the hop between client and proxy. Connection is replaced below by
    // "close", so the server ends the response by closing; relay does not parse it and could not
    // find its end otherwise.
    if (iequals(name, "Proxy-Connection") || iequals(name, "Proxy-Authorization") || iequals(name, "Connection") ||
        iequals(name, "Keep-Alive")) {
      continue;
    }
    if (iequals(name, "Host")) has_host = true;
    forward += fmt::format("{}: {}\r\n", name, value);
  }
  if (!has_host) forward += fmt::format("Host: {}\r\n", authority);
  forward += "Connection: close\r\n\r\n";
  auto remote = open_outbound(in, *dest, id, start);
  if (!remote) return failed(remote.error());
  // rest holds whatever part of the request body came with the head; the remainder flows through
  // relay.
  relay(fd, *remote, forward + rest);
  ::close(*remote);
}

// Pumps both ways in one thread. Each direction holds one buffer and reads again only when it is
// empty, so a slow receiver holds back its sender instead of growing memory. The caller keeps
// ownership of both descriptors.
void Instance::relay(int client, int remote, std::string pending_up) {
  struct Direction {
    int from, to;
    std::atomic<uint64_t>* counter;
    std::vector<char> buf;
    size_t len = 0, off = 0;
    bool eof = false, shut = false;
  };
  // Sized to fit the pending bytes, which can exceed 64 KiB when a large head and the data behind
  // it are passed on together.
  Direction dirs[2] = {{client, remote, &up_, std::vector<char>(std::max(kRelayBuffer, pending_up.size()))},
                       {remote, client, &down_, std::vector<char>(kRelayBuffer)}};
  std::memcpy(dirs[0].buf.data(), pending_up.data(), pending_up.size());
  dirs[0].len = pending_up.size();

  for (;;) {
    for (auto& d : dirs) {
      // Passes on end of input only after the buffered bytes have gone out, and only for this
      // direction, so a client that has finished sending can still receive the answer.
      if (d.eof && d.len == 0 && !d.shut) {
        ::shutdown(d.to, SHUT_WR);
        d.shut = true;
      }
    }
    if (dirs[0].shut && dirs[1].shut) return;
    pollfd fds[3] = {{client, 0, 0}, {remote, 0, 0}, {stop_fd_, POLLIN, 0}};
    auto slot = [&](int fd) -> pollfd& { return fd == client ? fds[0] : fds[1]; };
    for (auto& d : dirs) {
      // A direction waits either to write what it holds or to read more, never both. For example
      // 1000 bytes read and 400 sent leave off at 400 and len at 1000, so it waits for POLLOUT
      // with 600 to go.
      if (d.len > 0)
        slot(d.to).events |= POLLOUT;
      else if (!d.eof)
        slot(d.from).events |= POLLIN;
    }
    int rc = ::poll(fds, 3, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents & POLLIN) return;
    bool progress = false;
    for (auto& d : dirs) {
      auto& in = slot(d.from);
      auto& out = slot(d.to);
      // Errors and hang-ups are let through too, so that send reports the actual failure.
      // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the
      // process.
      if (d.len > 0 && (out.revents & (POLLOUT | POLLERR | POLLHUP))) {
        long w = ::send(d.to, d.buf.data() + d.off, d.len - d.off, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN && errno != EINTR) return;
        if (w > 0) {
          progress = true;
          d.off += static_cast<size_t>(w);
          // Counts bytes as they are delivered, not as they are read, and includes the pending
          // ones, such as a rewritten HTTP head.
          d.counter->fetch_add(static_cast<uint64_t>(w), std::memory_order_relaxed);
          if (d.off == d.len) d.len = d.off = 0;
        }
      } else if (d.len == 0 && !d.eof && (in.revents & (POLLIN | POLLERR | POLLHUP))) {
        long r = ::read(d.from, d.buf.data(), d.buf.size());
        progress = true;
        if (r == 0)
          d.eof = true;
        else if (r > 0)
          d.len = static_cast<size_t>(r), d.off = 0;
        else if (errno != EAGAIN && errno != EINTR)
          return;
      }
    }
    // A side that hung up or failed is reported by every poll; when nothing
    // could move, the connection is over rather than a reason to spin.
    if (!progress && ((fds[0].revents | fds[1].revents) & (POLLHUP | POLLERR))) return;
  }
}

void Instance::api_loop(int fd) {
  if (fd < 0) {
    // Test hook: the control API comes up late.
    if (wait_fd(stop_fd_, POLLIN, hooks_.api_delay_ms, -1) == Wait::Ready) return;
    auto& api = *config_.control_api;
    // start has already returned by now, so a failure can only be logged; the instance goes on
    // without its control API.
    auto opened = listen_tcp(api.host, api.port);
    if (!opened) {
      logger().log(Level::Error, fmt::format("clash-api: {}", opened.error()));
      return;
    }
    fd = *opened;
    api_fd_ = fd;  // closed by stop() after this thread has been joined
  }
  for (;;) {
    if (wait_fd(fd, POLLIN, -1, stop_fd_) != Wait::Ready) return;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (wait_fd(stop_fd_, POLLIN, 100, -1) == Wait::Ready) return;
      }
      continue;
    }
    spawn([this, c] {
      handle_api(c);
      ::close(c);
    });
  }
}

std::string Instance::configs_document() const {
  nlohmann::json doc;
  uint16_t socks = 0, http = 0;
  // Reads listeners_ without a lock: it is fixed before the threads start, and stop() clears it
  // only after the last connection has ended. The first listener of each type supplies the port; 0
  // means there is none.
  for (auto& l : listeners_) {
    if (l.inbound->type == "socks" && socks == 0) socks = l.port;
    if (l.inbound->type == "http" && http == 0) http = l.port;
  }
  static constexpr const char* levels[] = {"trace", "debug", "info", "warning", "error", "fatal", "panic"};
  // The number of the enum value is the index, so this table must follow the order of Level and
  // cover all its values.
  doc["log-level"] = levels[static_cast<int>(config_.level)];
  doc["mode"] = "rule";
  doc["socks-port"] = socks;
  doc["port"] = http;
  doc["mixed-port"] = 0;
  doc["allow-lan"] = false;
  doc["tun"] = {{"enable", tun_open_}};
  return doc.dump();
}

void Instance::handle_api(int fd) {
  std::string head, rest;
  if (!read_head(fd, head, rest, kApiReadTimeoutMs, stop_fd_)) return;
  // The delay waits on stop_fd_ rather than sleeping, so a held answer does not hold up stop().
  if (hooks_.api_response_delay_ms > 0 && wait_fd(stop_fd_, POLLIN, hooks_.api_response_delay_ms, -1) == Wait::Ready) {
    return;
  }
  auto req = parse_head(head);
  auto send = [&](int status, const std::string& body) {
    write_all(fd, json_response(status, body), kApiReadTimeoutMs, stop_fd_);
  };
  if (!req) return send(400, R"({"message":"Body invalid"})");
  // control_api is set whenever this runs, since api_loop is only started when it is.
  const std::string& secret = config_.control_api->secret;
  if (!secret.empty()) {
    std::string_view given;
    for (auto& [name, value] : req->headers) {
      // The last Authorization header wins. The view points into req->headers, which lives until
      // the handler returns.
      if (iequals(name, "Authorization")) given = value;
    }
    const std::string_view bearer = "Bearer ";
    // The length must exceed the 7 characters of the prefix, so a header with no token is refused
    // before the comparison.
    bool ok = given.size() > bearer.size() && given.substr(0, bearer.size()) == bearer &&
              same_secret(given.substr(bearer.size()), secret);
    if (!ok) return send(401, R"({"message":"Unauthorized"})");
  }
  // Cuts off the query: "/configs?x=1" becomes "/configs". With no '?' find gives npos and the
  // whole target is kept.
  std::string path = req->target.substr(0, req->target.find('?'));
  if (path == "/configs") {
    if (req->method != "GET") return send(405, R"({"message":"Method Not Allowed"})");
    int status = hooks_.configs_status.value_or(200);
    if (status >= 200 && status < 300) return send(status, configs_document());
    return send(status, nlohmann::json{{"message", reason_phrase(status)}}.dump());
  }
  if (path == "/traffic") {
    if (req->method != "GET") return send(405, R"({"message":"Method Not Allowed"})");
    return stream_traffic(fd);
  }
  send(404, R"({"message":"Resource not found"})");
}

// Occupies its connection thread until a write fails or the instance stops; a client that has left
// is noticed by the failed write.
void Instance::stream_traffic(int fd) {
  auto chunk = [&](const Traffic& t) {
    auto line = fmt::format("{{\"up\":{},\"down\":{}}}\n", t.up, t.down);
    // A chunk is its size in hexadecimal, then the data. {"up":0,"down":0} with its newline is 18
    // bytes, so the size line reads 12.
    return write_all(fd, fmt::format("{:x}\r\n{}\r\n", line.size(), line), kApiReadTimeoutMs, stop_fd_);
  };
  if (!write_all(fd,
                 std::string_view("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n"),
                 kApiReadTimeoutMs, stop_fd_)) {
    return;
  }
  // The first line is the second closed last, so a client reading one line
  // learns the current rate at once; then one line per second.
  uint64_t sent;
  Traffic first;
  {
    std::lock_guard lock(traffic_mutex_);
    sent = seconds_;
    // seconds_ counts closed seconds, so the latest is at seconds_ - 1: with 17 closed it sits in
    // slot 16 % 16 = 0. Before the first second closes, zeros are sent.
    if (seconds_ > 0) first = history_[(seconds_ - 1) % kHistory];
  }
  if (!chunk(first)) return;
  for (;;) {
    std::vector<Traffic> lines;
    {
      std::unique_lock lock(traffic_mutex_);
      traffic_cv_.wait(lock, [&] { return stopping_ || seconds_ > sent; });
      if (stopping_) return;
      // A reader that falls more than 16 seconds behind loses the overwritten ones: with sent at 2
      // and seconds_ at 20, it resumes at 4 and sends seconds 4 to 19.
      if (seconds_ - sent > kHistory) sent = seconds_ - kHistory;
      for (; sent < seconds_; ++sent) lines.push_back(history_[sent % kHistory]);
    }
    // Writes from a copy, outside the lock, so a slow client cannot delay the sampler or other
    // streams.
    for (auto& t : lines) {
      if (!chunk(t)) return;
    }
  }
}

// The only writer of history_ and seconds_. It holds traffic_mutex_ throughout except while
// waiting, when wait_until releases it to the streams.
void Instance::sampler_loop() {
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  uint64_t prev_up = up_, prev_down = down_;
  std::unique_lock lock(traffic_mutex_);
  for (;;) {
    if (traffic_cv_.wait_until(lock, next, [this] { return stopping_.load(); })) return;
    uint64_t u = up_, d = down_;
    // The counters are running totals, so a second's traffic is the difference from the last
    // reading: 5000 after 3200 records 1800.
    history_[seconds_ % kHistory] = {u - prev_up, d - prev_down};
    prev_up = u;
    prev_down = d;
    ++seconds_;
    // Steps from the previous deadline rather than from the current time, so late wake-ups do not
    // add up into drift.
    next += std::chrono::seconds(1);
    traffic_cv_.notify_all();
  }
}

}  // namespace engine
