// The URL test: the time of a whole HTTP exchange made through a local SOCKS5
// port, measuring the connection that listens there.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zentor::server::url_test {

// A plain-HTTP page that answers 204.
inline constexpr const char* kDefaultTarget = "http://www.gstatic.com/generate_204";
inline constexpr std::uint64_t kTimeoutMs = 10'000;

// The target the url_test_server command measures: the given one (a test's
// page), or kDefaultTarget when it is empty.
std::string target(std::string_view given);

// GET of the target through "socks5://127.0.0.1:{proxy_port}" with a fresh
// client, the whole request bounded by the time-out, redirects followed (10 at
// most). The body is never read. Returns the milliseconds (truncated) from
// the start of the request to the final response's headers when its status is
// 2xx; otherwise "HTTP {code} {reason}", "URL test request failed: {}",
// "Failed to create SOCKS5 proxy: {}" or "Failed to build HTTP client: {}".
// Blocks the calling thread.
std::expected<std::uint64_t, std::string> url_test(const std::string& target, std::uint64_t timeout_ms,
                                                   std::uint16_t proxy_port);

// "404 Not Found", "204 No Content"; "<unknown status code>" as the reason
// when the code has no standard one.
std::string status_text(long code);

}  // namespace zentor::server::url_test
