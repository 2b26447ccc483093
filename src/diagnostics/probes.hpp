// The probes of the diagnostics report: what listens on the program's local
// ports, what the engine's control API answers, whether the local SOCKS5 and
// HTTP proxies speak their protocols, and whether a real request gets through
// each of them.
//
// Every probe only reads: it opens its own connections (or builds its own HTTP
// client), shares nothing with the others and changes nothing in the engine or
// the connection. None fails: every problem ends up in the returned text.
// All block the calling thread, each bounded by its own time-outs (below), and
// may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/services.hpp"
#include "utils/json.hpp"

namespace zentor::diagnostics {

inline constexpr std::chrono::milliseconds kPortCheckTimeout{2000};
inline constexpr std::chrono::milliseconds kControlApiTimeout{3000};
// Connect, and then each write and each read, of the two raw probes.
inline constexpr std::chrono::milliseconds kRawProbeTimeout{3000};
inline constexpr std::chrono::milliseconds kRealRequestTimeout{10000};

inline constexpr std::uint16_t kFixedControlPort = 9090;
inline constexpr std::size_t kControlApiBodyCut = 500;
inline constexpr std::size_t kConnectReplyCut = 200;
inline constexpr std::size_t kRealBodyCut = 300;

// The public IP-echo service: GET "/ip" answers with the address the request
// came from. `connect_host` is the target of the CONNECT probe (port 80 is
// added); `ip_url` is fetched by the two real requests.
core::EchoService default_echo_service();
// The service the probes use: the one given (a test's), else the default.
core::EchoService echo_service(const std::optional<core::EchoService>& given);

// One port check of the report.
struct PortCheckResult {
  std::uint16_t port = 0;
  std::string description;
  bool listening = false;
  std::optional<std::uint64_t> response_time_ms;  // whole milliseconds, only when listening
};
// {"port", "description", "listening", "response_time_ms"}.
json::Ordered to_json(const PortCheckResult& result);

// The text unchanged when it is at most `limit` bytes; else its longest
// beginning of at most `limit` bytes that ends on a UTF-8 character boundary,
// followed by "... (truncated)".
std::string truncate_str(std::string_view text, std::size_t limit);

// A TCP connect to 127.0.0.1:port (2-second time-out), closed at once.
PortCheckResult check_port(std::uint16_t port, std::string description);

// GET "/configs" of the control API at CLASH_API_PORT, no proxy, 3-second
// time-out: "HTTP {status} — {body cut at 500}", "HTTP {status} — body read
// error: {}", "Connection failed: {}" or "HTTP client error: {}". The request
// carries the control API's bearer secret, so a running engine answers with
// its configuration rather than 401; the secret never appears in the text.
std::string probe_control_api();

// The SOCKS5 greeting 05 01 00 and one read of at most two bytes:
// "SOCKS5 handshake OK (server chose auth method: {})", "SOCKS5 partial
// response ({} bytes): [..]", "Unexpected SOCKS response: {:02x} {:02x}",
// "Cannot connect to SOCKS5 port {}: {}", "SOCKS5 write failed: {}",
// "SOCKS5 read failed: {}".
std::string test_socks_proxy(std::uint16_t port);

// "CONNECT {echo host}:80 HTTP/1.1" with its Host line and one read of at most
// 256 bytes: "HTTP proxy response: {reply cut at 200}", "HTTP proxy: no
// response (0 bytes)", "Cannot connect to HTTP proxy port {}: {}", "HTTP proxy
// write failed: {}", "HTTP proxy read failed: {}".
std::string test_http_proxy(std::uint16_t port, const core::EchoService& echo);

// GET of the echo service's "/ip" with "socks5://127.0.0.1:{port}" as the only
// proxy (names resolved here), 10-second time-out: "HTTP {status} via SOCKS5 —
// {body cut at 300}", "HTTP {status} via SOCKS5 — body read error: {}",
// "SOCKS5 real test failed: {}", "SOCKS5 client build error: {}".
std::string socks_real_test(std::uint16_t port, const core::EchoService& echo);

// The same through "http://127.0.0.1:{port}": "HTTP {status} via HTTP proxy —
// {}", "... — body read error: {}", "HTTP proxy real test failed: {}",
// "HTTP proxy client build error: {}".
std::string http_real_test(std::uint16_t port, const core::EchoService& echo);

}  // namespace zentor::diagnostics
