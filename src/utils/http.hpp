// The HTTP client (libcurl) behind every outgoing web request of the program.
//
// One call makes one GET exchange, following redirects only as the caller's
// policy allows, and returns the final response or one error. What the caller
// controls:
//   - the proxy: the environment's (http_proxy, https_proxy, all_proxy,
//     no_proxy), none at all, or one given as a URL (HTTP or SOCKS5);
//   - fixed addresses for a host and port ("pins"): the client connects to them
//     and never resolves that name itself; a redirect policy may add pins for
//     the targets it allows;
//   - a connect guard that sees the address of every connection about to be
//     opened and may refuse it (a second line behind pins and checks);
//   - one time-out for the whole exchange: connections, TLS, every redirect and
//     the whole body;
//   - a cap on the body, tested against a declared Content-Length before any
//     body byte is read and before every piece is appended while it streams in;
//   - a look at the final response's status and headers before its body is read.
// Content encodings are neither asked for nor undone: the body is what the
// server sent. TLS verifies against the system's certificate store; HTTP/2 is
// used where the server offers it. Every socket is opened close-on-exec.
//
// `perform` blocks the calling thread (run it on the runtime), keeps no state
// between calls and may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/net.hpp"
#include "utils/url.hpp"

namespace zentor::http {

struct Proxy {
  enum class Mode { Environment, None, Url };
  Mode mode = Mode::Environment;
  std::string url;  // Mode::Url: "http://host:port", "socks5://host:port", "socks5h://..."

  static Proxy environment() { return {}; }
  static Proxy none() { return {Mode::None, {}}; }
  static Proxy from_url(std::string url) { return {Mode::Url, std::move(url)}; }
};

// Connections to `host` (as the URL parser wrote it, lower case) on `port` go
// to these addresses only, tried in order.
struct Pin {
  std::string host;
  std::uint16_t port = 0;
  std::vector<net::IpAddress> addresses;
};

struct ResponseHead {
  long status = 0;
  std::string url;                                           // the address that gave this response (after redirects)
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::optional<std::uint64_t> content_length;               // a single valid Content-Length header

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  ResponseHead head;
  std::string body;  // raw bytes
};

// One redirect answer about to be followed.
struct RedirectStep {
  std::size_t number = 0;  // 1 for the first redirect of the exchange
  long status = 0;         // 301, 302, 303, 307 or 308
  std::string from;        // the address that answered with the redirect
  std::string location;    // the Location header as sent
  // The Location resolved against `from`, or the URL parser's description.
  std::expected<url::Url, std::string> target = std::unexpected(std::string());
};

// Allows a redirect (with pins for its target, if any) or refuses it with a
// cause; a refusal ends the exchange as a request failure.
struct RedirectAllow {
  std::vector<Pin> pins;
};
using RedirectPolicy = std::function<std::expected<RedirectAllow, std::string>(const RedirectStep&)>;

// Follows at most `max` redirects; the next one is refused with
// "too many redirects (max {max})".
RedirectPolicy follow_up_to(std::size_t max);

struct Request {
  std::string url;
  std::string user_agent;
  std::vector<std::string> headers;  // extra "Name: value" lines
  Proxy proxy;
  std::vector<Pin> pins;
  // Empty: redirect responses are final responses.
  RedirectPolicy redirects;
  // Every connection's address is offered here first; false refuses it. Empty:
  // every address is allowed.
  std::function<bool(const net::IpAddress&)> allow_connect;
  // Zero: no time-out.
  std::chrono::milliseconds timeout{0};
  // None: no cap.
  std::optional<std::uint64_t> max_body_bytes;
  std::size_t initial_body_capacity = 0;
  // A user name and password in the URL are taken out of it and sent as Basic
  // authorisation (to redirect targets on the same host and port only, unless
  // a target carries its own).
  bool basic_auth_from_url = true;
  // Called with the final response's head before any body byte is read; an
  // error ends the exchange with Error::Kind::Rejected and that text.
  std::function<std::expected<void, std::string>(const ResponseHead&)> on_head;
};

struct Error {
  enum class Kind {
    Setup,             // the client could not be configured
    Request,           // connecting, the exchange, the time-out, a refused redirect
    Rejected,          // on_head refused the response (message: its text)
    DeclaredTooLarge,  // Content-Length above the cap (declared, cap)
    BodyTooLarge,      // the body grew past the cap (cap, buffered before the refused piece)
    BodyRead,          // the connection failed while the body was read
  };
  Kind kind = Kind::Request;
  // The client's description (for Rejected, on_head's text). An address in it
  // shows only scheme, host and port: never user information, path, query or
  // fragment, which may hold access tokens.
  std::string message;
  std::uint64_t declared = 0;
  std::uint64_t cap = 0;
  std::uint64_t buffered = 0;
};

std::expected<Response, Error> perform(const Request& request);

// The standard reason phrase of a status code ("Not Found"), none for a code
// without one.
std::optional<std::string_view> reason_phrase(long status);

}  // namespace zentor::http
