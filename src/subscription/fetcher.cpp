/*
 * Downloads a subscription over http or https while keeping the request away from private
 * addresses. The URL text is checked first, then the host is resolved and its blocked answers
 * dropped, and the request is pinned to what remains. Redirects go through the same steps, and a
 * connect filter tests addresses once more. A single deadline, fixed before the first lookup,
 * bounds the lookups and the transfer together. The lookup and the blocking rule come from a
 * shared network object that callers may replace.
 */
#include "subscription/fetcher.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "utils/http.hpp"
#include "utils/utf8.hpp"

namespace zentor::subscription {
namespace {

constexpr std::array<std::string_view, 4> kInternalHostNames = {"localhost", "ip6-localhost", "ip6-loopback",
                                                                "localhost.localdomain"};

// The masks select ranges: for 172.x, 31 & 0xF0 is 16 and matches but 32 & 0xF0 is 32 and does
// not, so 16 to 31 are covered. The same mask on the first byte matches 224 to 239.
bool private_v4(std::array<std::uint8_t, 4> b) {
  return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || (b[0] & 0xF0) == 224 ||
         (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
}

// The host text with one pair of enclosing brackets removed, read as an address.
std::optional<net::IpAddress> literal_of(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return net::IpAddress::parse(host);
}

std::string status_message(long status) {
  return fmt::format("HTTP error: {} {}", status, http::reason_phrase(status).value_or("<unknown status code>"));
}

// The scheme's default stands in when the URL names no port; 0 is left only for a scheme without
// one.
std::uint16_t port_of(const url::Url& u) { return u.port.value_or(url::default_port(u.scheme).value_or(0)); }

using Answers = std::expected<std::vector<net::IpAddress>, std::string>;

// Runs the lookup on a thread of its own and waits for it until the deadline.
// A lookup that outlives the wait finishes there and its answer is dropped.
Answers lookup_until(const net::Lookup& lookup, const std::string& host, std::uint16_t port, Deadline deadline) {
  // Shared with the detached thread, which may set the answer after this function has timed out
  // and returned. The lookup and host are copied into the thread for the same reason.
  auto answer = std::make_shared<std::promise<Answers>>();
  auto future = answer->get_future();
  try {
    std::thread([lookup, host, port, answer] {
      // An exception leaving a thread would end the process, so it becomes the answer; the outer
      // catch covers a thread that could not be started.
      try {
        answer->set_value(lookup(host, port));
      } catch (const std::exception& e) {
        answer->set_value(std::unexpected(std::string(e.what())));
      }
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (future.wait_until(deadline) != std::future_status::ready) return std::unexpected(std::string("timed out"));
  return future.get();
}

// Checks each redirect as the first address was checked, and pins a new host
// name to its public answers. `first_host` and `first_addresses` are the
// original host and the addresses it was pinned to.
http::RedirectPolicy redirect_policy(std::shared_ptr<const FetchNetwork> network, std::string first_host,
                                     std::vector<net::IpAddress> first_addresses, Deadline deadline) {
  // The policy owns its copies of the host, addresses and network, so it does not depend on the
  // caller's locals.
  return
      [network = std::move(network), first_host = std::move(first_host), first_addresses = std::move(first_addresses),
       deadline](const http::RedirectStep& step) -> std::expected<http::RedirectAllow, std::string> {
        // The redirect numbered exactly kFeedMaxRedirects is still followed; the next one is
        // refused.
        if (step.number > kFeedMaxRedirects)
          return std::unexpected(fmt::format("too many redirects (max {})", kFeedMaxRedirects));
        if (!step.target) return std::unexpected(fmt::format("redirect URL invalid: {}", step.target.error()));
        auto checked = validate_subscription_url(step.target->href());
        if (!checked) return std::unexpected(fmt::format("redirect blocked: {}", checked.error()));
        const std::string host = checked->hostname();
        // A literal address was already judged by validate_subscription_url and has no name to
        // pin.
        if (literal_of(host)) return http::RedirectAllow{};
        const std::uint16_t port = port_of(*checked);
        // Returning to the first host reuses its checked answers without a new lookup, but with
        // the redirect's own port: going from http to https on default ports pins 443 instead of
        // 80.
        if (host == first_host) return http::RedirectAllow{{http::Pin{host, port, first_addresses}}};
        // Uses the original deadline, so a chain of redirects cannot stretch the time allowed.
        auto kept = resolve_public(host, port, *network, deadline);
        if (!kept) return std::unexpected(fmt::format("redirect blocked: {}", kept.error()));
        return http::RedirectAllow{{http::Pin{host, port, std::move(*kept)}}};
      };
}

}  // namespace

bool is_private_ip(const net::IpAddress& address) {
  if (address.is_v4()) return private_v4(address.v4_bytes());
  const auto& b = address.v6_bytes();
  const bool zero80 = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  // IPv6 forms that carry an IPv4 address in the last four bytes are judged by the IPv4 rules.
  // This also catches ::1, whose tail 0,0,0,1 starts with a 0 byte.
  if (zero80 && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0))) {
    return private_v4({b[12], b[13], b[14], b[15]});
  }
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

// Judges the text alone, without a lookup. An ordinary name that resolves to a private address
// passes here and is stopped by resolve_public, so a fetch needs both.
std::expected<url::Url, std::string> validate_subscription_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(fmt::format("Invalid URL: {}", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return std::unexpected(
        fmt::format("Unsupported URL scheme: '{}'. Only http and https are allowed.", parsed->scheme));
  }
  if (!parsed->host || parsed->host->empty()) return std::unexpected(std::string("URL has no host"));
  const std::string& host = *parsed->host;
  if (std::find(kInternalHostNames.begin(), kInternalHostNames.end(), host) != kInternalHostNames.end()) {
    return std::unexpected(std::string("URL points to an internal hostname"));
  }
  if (auto literal = literal_of(host); literal && is_private_ip(*literal)) {
    return std::unexpected(std::string("URL points to a private/internal IP address"));
  }
  return parsed;
}

FetchNetwork product_fetch_network() { return FetchNetwork{net::system_lookup, is_private_ip}; }

std::shared_ptr<const FetchNetwork> fetch_network_or_product(std::shared_ptr<const FetchNetwork> network) {
  if (network) return network;
  // Built once on first use and never deleted, so it stays valid for threads still running while
  // the program exits.
  static const auto* product = new std::shared_ptr<const FetchNetwork>(
      std::make_shared<const FetchNetwork>(product_fetch_network()));
  return *product;
}

std::expected<std::vector<net::IpAddress>, std::string> resolve_public(const std::string& host, std::uint16_t port,
                                                                       const FetchNetwork& network,
                                                                       std::optional<Deadline> deadline) {
  std::vector<net::IpAddress> answers;
  if (auto literal = literal_of(host)) {
    answers.push_back(*literal);
  } else {
    // Without a deadline the lookup runs on the calling thread and may block for as long as it
    // takes.
    auto found = deadline ? lookup_until(network.lookup, host, port, *deadline) : network.lookup(host, port);
    if (!found) return std::unexpected(fmt::format("DNS lookup for '{}' failed: {}", host, found.error()));
    answers = std::move(*found);
  }
  // A mixed answer is trimmed, not refused: with one 10.x address and one public address, the
  // public one is kept. An empty lookup result ends in the same error as a fully blocked one.
  std::erase_if(answers, [&](const net::IpAddress& a) { return network.is_blocked(a); });
  if (answers.empty()) {
    return std::unexpected(
        fmt::format("Host '{}' resolves only to private/internal addresses \u2014 refusing to fetch.", host));
  }
  return answers;
}

std::expected<std::string, std::string> fetch_subscription_content(const std::string& url, std::uint64_t timeout_secs,
                                                                   std::shared_ptr<const FetchNetwork> network) {
  auto checked = validate_subscription_url(url);
  if (!checked) return std::unexpected(checked.error());
  const std::string host = checked->hostname();
  const std::uint16_t port = port_of(*checked);

  // One budget for the lookups and the exchange.
  const auto timeout = std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 1ULL << 31));
  // The cap of 2^31 seconds is about 2.1e18 nanoseconds, which leaves room below the signed 64-bit
  // limit of about 9.2e18 when the clock counts in nanoseconds.
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  network = fetch_network_or_product(std::move(network));
  auto kept = resolve_public(host, port, *network, deadline);
  if (!kept) return std::unexpected(kept.error());

  http::Request request;
  request.url = checked->href();
  request.user_agent = kFeedUserAgent;
  // A proxy would make the final connection itself, out of reach of the pins and the connect
  // filter.
  request.proxy = http::Proxy::none();
  if (!literal_of(host)) request.pins.push_back(http::Pin{host, port, *kept});
  request.redirects = redirect_policy(network, host, *kept, deadline);
  // Applies to literal hosts too, which have no pin. Holding the shared pointer keeps the network
  // alive as long as the filter.
  request.allow_connect = [network](const net::IpAddress& a) { return !network->is_blocked(a); };
  // What the lookup left of the budget, never zero (zero means no time-out).
  request.timeout = std::max(std::chrono::milliseconds(1),
                             std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  request.max_body_bytes = kFeedSizeCap;
  request.initial_body_capacity = kFeedInitialCapacity;
  // Judges the status from the head, so an error answer is reported by its status and not by its
  // body.
  request.on_head = [](const http::ResponseHead& head) -> std::expected<void, std::string> {
    if (head.status < 200 || head.status > 299) return std::unexpected(status_message(head.status));
    return {};
  };

  auto response = http::perform(request);
  if (!response) {
    const http::Error& e = response.error();
    switch (e.kind) {
      case http::Error::Kind::Setup: return std::unexpected(fmt::format("Failed to create HTTP client: {}", e.message));
      case http::Error::Kind::Request: return std::unexpected(fmt::format("HTTP request failed: {}", e.message));
      // The message passes through without a prefix, unlike the setup and request failures above.
      case http::Error::Kind::Rejected: return std::unexpected(e.message);
      case http::Error::Kind::DeclaredTooLarge:
        return std::unexpected(
            fmt::format("Response too large per Content-Length: {} bytes (cap {})", e.declared, e.cap));
      case http::Error::Kind::BodyTooLarge:
        return std::unexpected(
            fmt::format("Response body exceeds {}-byte cap (already buffered {} bytes)", e.cap, e.buffered));
      case http::Error::Kind::BodyRead:
        return std::unexpected(fmt::format("Failed to read response body: {}", e.message));
    }
  }
  // Conversion has no failure path, so a body that is not valid UTF-8 still yields text.
  return utf8::lossy(response->body);
}

}  // namespace zentor::subscription
