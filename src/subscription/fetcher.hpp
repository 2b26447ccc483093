// The feed fetcher: downloads the text of one subscription feed from an address
// the user typed, without letting that address reach the user's own machine or
// local network.
//
// The rules, in the order they apply:
//   - the address must be http or https, must not name an internal host and
//     must not be a private or internal address literal (`validate_subscription_url`);
//   - a host name is looked up and only its public answers are kept
//     (`is_private_ip` judges them); the connection is pinned to those, so the
//     name is never resolved again behind our back;
//   - at most three redirects, each target checked like the first address and,
//     when it names another host, looked up and pinned the same way;
//   - every connection the HTTP client opens is checked once more against the
//     same filter, so no path (a proxy-free retry, a happy-eyeballs fallback)
//     reaches a private address;
//   - no proxy at all: while a connection is up the system proxy points at our
//     own engine, and the feed must not travel through it;
//   - one time-out over the whole exchange, and a 10 MiB cap on the body.
//
// The fetcher writes nothing to disk and logs nothing. `fetch_subscription_content`
// blocks the calling thread (the commands call it from a runtime task); any
// number of downloads may run at once, as they share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/net.hpp"
#include "utils/url.hpp"

namespace zentor::subscription {

// The time-out every caller passes, in seconds.
inline constexpr std::uint64_t kFeedTimeoutSecs = 30;
// A body of exactly this many bytes is accepted; one byte more is refused.
inline constexpr std::uint64_t kFeedSizeCap = 10'485'760;
inline constexpr std::size_t kFeedInitialCapacity = 65'536;
inline constexpr std::size_t kFeedMaxRedirects = 3;
inline constexpr const char* kFeedUserAgent = "Zentor/1.0";

// True for this network (0.0.0.0/8), the private ranges (10/8, 172.16/12,
// 192.168/16), loopback (127/8), link-local (169.254/16), multicast (224/4),
// the broadcast address 255.255.255.255, unique-local (fc00::/7) and
// link-local (fe80::/10) IPv6, and IPv6 addresses whose first 96 bits are zero
// or whose first 80 bits are zero and next 16 ones, judged by their last 32
// bits as IPv4 (so :: and ::1 count). Everything else is public here.
bool is_private_ip(const net::IpAddress& address);

// Parses the address (WHATWG rules) and checks it. Texts: "Invalid URL: {}",
// "Unsupported URL scheme: '{}'. Only http and https are allowed.",
// "URL has no host", "URL points to an internal hostname", "URL points to a
// private/internal IP address". A host name passes; its addresses are judged
// after the lookup.
std::expected<url::Url, std::string> validate_subscription_url(std::string_view text);

// How the fetcher reaches the network. The product looks names up with the
// system resolver and blocks what `is_private_ip` calls private. Tests hand in
// their own to map made-up names onto loopback servers; nothing a feed or a
// user can send changes it.
struct FetchNetwork {
  net::Lookup lookup;
  std::function<bool(const net::IpAddress&)> is_blocked;
};
FetchNetwork product_fetch_network();
// The network given, or the product's (built once) for null.
std::shared_ptr<const FetchNetwork> fetch_network_or_product(std::shared_ptr<const FetchNetwork> network);

// Looks the host up (an IP literal, IPv6 without brackets, yields itself) and
// keeps the answers the network does not block, in the resolver's order.
// Texts: "DNS lookup for '{}' failed: {}", "Host '{}' resolves only to
// private/internal addresses — refusing to fetch.". With a deadline, a lookup
// still unanswered then fails with the cause "timed out" (it is left to finish
// on a thread of its own, as the system resolver cannot be cancelled);
// without one it is waited for as long as it takes.
using Deadline = std::chrono::steady_clock::time_point;
std::expected<std::vector<net::IpAddress>, std::string> resolve_public(const std::string& host, std::uint16_t port,
                                                                       const FetchNetwork& network,
                                                                       std::optional<Deadline> deadline = std::nullopt);

// Downloads the feed over that network (null: the product's); returns its body decoded as UTF-8 (each invalid sequence
// replaced by U+FFFD), or one error text: those of the two functions above, or
// "Failed to create HTTP client: {}", "HTTP request failed: {}" (connection,
// time-out, refused redirect), "HTTP error: {code} {reason}", "Response too
// large per Content-Length: {} bytes (cap {})", "Response body exceeds
// {}-byte cap (already buffered {} bytes)", "Failed to read response body: {}".
// The time-out covers everything, the host lookups included. An address in a
// text shows only scheme, host and port (feed addresses carry access tokens).
std::expected<std::string, std::string> fetch_subscription_content(const std::string& url, std::uint64_t timeout_secs,
                                                                   std::shared_ptr<const FetchNetwork> network);

}  // namespace zentor::subscription
