/*
 * Checks local ports and proxies over loopback and turns each result, good or bad, into data for
 * the report. The raw probes share one path: a connection opened under a deadline, put back into
 * blocking mode, given read and write time-outs, then one small write and one read. The control
 * API probe and the two real requests go through the HTTP client instead, where one helper sorts
 * the result into answered, not built, failed or body lost, and its callers choose the wording. No
 * state is kept here between calls, so the probes do not depend on each other's order.
 */
#include "diagnostics/probes.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <expected>

#include "core/ports.hpp"
#include "server/url_test.hpp"
#include "utils/http.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zentor::diagnostics {
namespace {

constexpr const char* kEchoHost = "httpbin.org";

// An owned socket descriptor, closed when it goes out of scope.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Leaves -1 behind, so the moved-from object closes nothing and the descriptor has a single
  // owner.
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Rounds up, so 0.4 ms left still waits 1 ms instead of spinning with a time-out of 0. A deadline
// already passed is clamped to 0, because poll takes a negative time-out as no limit at all.
int poll_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

// A blocking TCP connection to 127.0.0.1:port opened within the time-out, or
// the system's error text (a connect that does not finish in time counts as
// ETIMEDOUT).
std::expected<Socket, std::string> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Non-blocking from the start, so that connect returns at once and the wait is bounded by poll
  // rather than by the system's own connect time-out. Close-on-exec keeps the descriptor out of
  // programs this process starts.
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return std::unexpected(process::os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // An interrupted connect goes on in the background just like one in progress, so both are
    // waited for below instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(process::os_error_text(errno));
    // Fixed before the loop, so that interrupted polls do not lengthen the total wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      pollfd p{sock.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, poll_ms(deadline));
      if (n > 0) break;
      if (n == 0) return std::unexpected(process::os_error_text(ETIMEDOUT));
      if (errno != EINTR) return std::unexpected(process::os_error_text(errno));
    }
    // Poll also reports the socket as ready when the connect has failed, so the real result must
    // be fetched from SO_ERROR; without this a refused connection would pass for an open one.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(process::os_error_text(err));
  }
  // Blocking mode has to be restored: on a non-blocking socket the time-outs of set_io_timeouts
  // have no effect, and a recv before the reply arrives would fail at once with EAGAIN.
  int flags = ::fcntl(sock.get(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(process::os_error_text(errno));
  }
  return sock;
}

// Read and write time-outs on the connected socket; failing to set them is
// harmless (the probe then waits as long as the peer lets it).
void set_io_timeouts(int fd, std::chrono::milliseconds timeout) {
  // Splits the milliseconds into whole seconds and remaining microseconds: 3000 becomes 3 and 0,
  // while 1500 would become 1 and 500000.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Writes every byte, going on after interruptions and partial writes; a write
// that accepts nothing is a failure of its own.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it the
    // SIGPIPE signal would by default end the whole process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(process::os_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One read of at most `limit` bytes (an interrupted read is tried again).
std::expected<std::string, std::string> read_once(int fd, std::size_t limit) {
  std::string buf(limit, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) {
      // A count of 0 means that the peer closed the connection. It is returned as an empty string,
      // not as an error, so callers must check the length. An expired receive time-out takes the
      // error path below.
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (errno != EINTR) return std::unexpected(process::os_error_text(errno));
  }
}

// Bodies of the probes' requests are only shown cut; more than this is not
// worth holding.
constexpr std::uint64_t kMaxProbeBody = 1 << 20;

// The body as text in the charset the response declares (UTF-8 when it
// declares none or one this system cannot convert); undecodable bytes become
// U+FFFD.
std::string body_text(const http::Response& response) {
  auto type = response.head.header("Content-Type");
  if (type) {
    std::string lower;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes above 0x7F become where char is signed.
    for (char c : *type) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    auto at = lower.find("charset=");
    if (at != std::string::npos) {
      // For text/html; charset="ISO-8859-1" this takes what follows the 8 characters of charset=,
      // cuts it at a semicolon or blank and removes the quotes, which leaves iso-8859-1. When the
      // closing quote is missing, everything after the opening one is kept.
      std::string charset = lower.substr(at + 8);
      charset = charset.substr(0, charset.find_first_of("; \t"));
      if (charset.size() >= 2 && charset.front() == '"') charset = charset.substr(1, charset.find('"', 1) - 1);
      if (auto converted = text::decode_charset(response.body, charset)) return *converted;
    }
  }
  return utf8::lossy(response.body);
}

// What one probe request came to: the status and body text, or where it failed.
struct Fetched {
  enum class Outcome { Answer, BuildFailed, RequestFailed, BodyFailed } outcome = Outcome::Answer;
  std::string status;  // "200 OK"; set for Answer and BodyFailed
  std::string text;    // the body text, or the client's error text
};

Fetched fetch(const std::string& url, http::Proxy proxy, std::chrono::milliseconds timeout,
              std::vector<std::string> headers = {}) {
  http::Request request;
  request.url = url;
  request.proxy = std::move(proxy);
  request.headers = std::move(headers);
  request.redirects = http::follow_up_to(10);
  request.timeout = timeout;
  request.max_body_bytes = kMaxProbeBody;
  long status = 0;
  // Saves the status as soon as the head arrives, since after a body failure there is no response
  // object to read it from.
  request.on_head = [&status](const http::ResponseHead& head) -> std::expected<void, std::string> {
    status = head.status;
    return {};
  };
  auto response = http::perform(request);
  if (response) {
    return {Fetched::Outcome::Answer, server::url_test::status_text(response->head.status), body_text(*response)};
  }
  const auto& e = response.error();
  switch (e.kind) {
    case http::Error::Kind::Setup: return {Fetched::Outcome::BuildFailed, {}, e.message};
    case http::Error::Kind::Request:
    case http::Error::Kind::Rejected: return {Fetched::Outcome::RequestFailed, {}, e.message};
    // A body over the limit counts as a body failure, not as a shortened answer, so none of its
    // text is shown.
    case http::Error::Kind::DeclaredTooLarge:
    case http::Error::Kind::BodyTooLarge:
      return {Fetched::Outcome::BodyFailed, server::url_test::status_text(status),
              fmt::format("body larger than {} bytes", e.cap)};
    case http::Error::Kind::BodyRead:
      return {Fetched::Outcome::BodyFailed, server::url_test::status_text(status), e.message};
  }
  // Reached only for an error kind that no case above names; it is treated as a failed request.
  return {Fetched::Outcome::RequestFailed, {}, e.message};
}

// The texts of one real request through a local proxy.
struct RealTexts {
  std::string_view via;          // "SOCKS5", "HTTP proxy"
  std::string_view build_error;  // "SOCKS5 client build error"
  std::string_view failed;       // "SOCKS5 real test failed"
};

// Serves both real tests, which differ only in proxy URL and wording. The status is not judged:
// whatever code an answer has, it is printed together with the start of the body.
std::string real_request(const std::string& proxy_url, const core::EchoService& echo, const RealTexts& t) {
  auto got = fetch(echo.ip_url, http::Proxy::from_url(proxy_url), kRealRequestTimeout);
  switch (got.outcome) {
    case Fetched::Outcome::BuildFailed: return fmt::format("{}: {}", t.build_error, got.text);
    case Fetched::Outcome::RequestFailed: return fmt::format("{}: {}", t.failed, got.text);
    case Fetched::Outcome::BodyFailed:
      return fmt::format("HTTP {} via {} \u2014 body read error: {}", got.status, t.via, got.text);
    case Fetched::Outcome::Answer: break;
  }
  return fmt::format("HTTP {} via {} \u2014 {}", got.status, t.via, truncate_str(got.text, kRealBodyCut));
}

}  // namespace

core::EchoService default_echo_service() {
  return core::EchoService{kEchoHost, fmt::format("http://{}/ip", kEchoHost)};
}

core::EchoService echo_service(const std::optional<core::EchoService>& given) {
  return given.value_or(default_echo_service());
}

json::Ordered to_json(const PortCheckResult& result) {
  json::Ordered out = json::Ordered::object();
  out["port"] = result.port;
  out["description"] = result.description;
  out["listening"] = result.listening;
  // A missing time is written as null, so the key is present for closed ports too.
  out["response_time_ms"] = result.response_time_ms ? json::Ordered(*result.response_time_ms) : json::Ordered();
  return out;
}

std::string truncate_str(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The byte looked at is the first one to be dropped, which exists because the text is longer
  // than the limit. With limit 3 and the bytes 61 62 C3 A9, byte 3 is a continuation, so the cut
  // moves back to 2 and the result is "ab... (truncated)". The suffix comes on top of the limit.
  std::size_t cut = limit;
  // Step back over continuation bytes so a multi-byte character is left out whole.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... (truncated)", text.substr(0, cut));
}

PortCheckResult check_port(std::uint16_t port, std::string description) {
  PortCheckResult result{port, std::move(description), false, std::nullopt};
  auto start = std::chrono::steady_clock::now();
  // The time runs from before the connect until after the close and is cut to whole milliseconds,
  // so a connect of 0.8 ms reads 0. When the connect fails, its error text is dropped and the time
  // stays unset.
  if (auto sock = connect_loopback(port, kPortCheckTimeout)) {
    { Socket closed = std::move(*sock); }
    result.listening = true;
    result.response_time_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  }
  return result;
}

std::string test_socks_proxy(std::uint16_t port) {
  auto sock = connect_loopback(port, kRawProbeTimeout);
  if (!sock) return fmt::format("Cannot connect to SOCKS5 port {}: {}", port, sock.error());
  set_io_timeouts(sock->get(), kRawProbeTimeout);
  static constexpr char kGreeting[] = {0x05, 0x01, 0x00};
  // The length is given explicitly because the last byte is zero: read as a C string the greeting
  // would be 2 bytes long instead of 3.
  if (auto w = write_all(sock->get(), std::string_view(kGreeting, sizeof kGreeting)); !w) {
    return fmt::format("SOCKS5 write failed: {}", w.error());
  }
  auto reply = read_once(sock->get(), 2);
  if (!reply) return fmt::format("SOCKS5 read failed: {}", reply.error());
  const std::string& r = *reply;
  // One read may deliver less than was asked for: a lone byte 05 is shown as "(1 bytes): [5]", and
  // a peer that closes without answering as "(0 bytes): []".
  if (r.size() < 2) {
    std::string list = r.empty() ? "[]" : fmt::format("[{}]", static_cast<unsigned char>(r[0]));
    return fmt::format("SOCKS5 partial response ({} bytes): {}", r.size(), list);
  }
  auto first = static_cast<unsigned char>(r[0]);
  auto second = static_cast<unsigned char>(r[1]);
  if (first == 0x05) return fmt::format("SOCKS5 handshake OK (server chose auth method: {})", second);
  return fmt::format("Unexpected SOCKS response: {:02x} {:02x}", first, second);
}

std::string test_http_proxy(std::uint16_t port, const core::EchoService& echo) {
  auto sock = connect_loopback(port, kRawProbeTimeout);
  if (!sock) return fmt::format("Cannot connect to HTTP proxy port {}: {}", port, sock.error());
  set_io_timeouts(sock->get(), kRawProbeTimeout);
  const std::string& host = echo.connect_host;
  std::string request = fmt::format("CONNECT {0}:80 HTTP/1.1\r\nHost: {0}:80\r\n\r\n", host);
  if (auto w = write_all(sock->get(), request); !w) return fmt::format("HTTP proxy write failed: {}", w.error());
  // One read only gives a glimpse of the reply: whatever arrives later or goes beyond 256 bytes is
  // left unread when the socket closes.
  auto reply = read_once(sock->get(), 256);
  if (!reply) return fmt::format("HTTP proxy read failed: {}", reply.error());
  if (reply->empty()) return "HTTP proxy: no response (0 bytes)";
  return fmt::format("HTTP proxy response: {}", truncate_str(utf8::lossy(*reply), kConnectReplyCut));
}

std::string probe_control_api() {
  // The port is loaded at the moment of the call, so this probe follows the current value, unlike
  // the report's port check, which looks at kFixedControlPort.
  auto got = fetch(fmt::format("http://127.0.0.1:{}/configs", core::CLASH_API_PORT.load()), http::Proxy::none(),
                   kControlApiTimeout, {"Authorization: " + core::clash_api_authorization()});
  switch (got.outcome) {
    case Fetched::Outcome::BuildFailed: return fmt::format("HTTP client error: {}", got.text);
    case Fetched::Outcome::RequestFailed: return fmt::format("Connection failed: {}", got.text);
    case Fetched::Outcome::BodyFailed: return fmt::format("HTTP {} \u2014 body read error: {}", got.status, got.text);
    case Fetched::Outcome::Answer: break;
  }
  return fmt::format("HTTP {} \u2014 {}", got.status, truncate_str(got.text, kControlApiBodyCut));
}

std::string socks_real_test(std::uint16_t port, const core::EchoService& echo) {
  return real_request(fmt::format("socks5://127.0.0.1:{}", port), echo,
                      {"SOCKS5", "SOCKS5 client build error", "SOCKS5 real test failed"});
}

std::string http_real_test(std::uint16_t port, const core::EchoService& echo) {
  return real_request(fmt::format("http://127.0.0.1:{}", port), echo,
                      {"HTTP proxy", "HTTP proxy client build error", "HTTP proxy real test failed"});
}

}  // namespace zentor::diagnostics
