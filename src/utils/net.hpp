// IP addresses and the system's name resolver.
//
// `IpAddress` is a plain value of either family. `system_lookup` is the
// product's resolver (getaddrinfo); code that must be pointed at loopback in
// tests takes a lookup function instead of calling it directly (see the feed
// fetcher's network seam). Everything here is thread-safe.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/fd.hpp"

namespace zentor::net {

class IpAddress {
 public:
  enum class Family { V4, V6 };

  static IpAddress v4(std::array<std::uint8_t, 4> bytes);
  static IpAddress v6(std::array<std::uint8_t, 16> bytes);
  // An IPv4 literal in dotted decimal or an IPv6 literal (no brackets), as
  // inet_pton reads them; none for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address; none for others.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* address);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  // Four bytes for IPv4, sixteen for IPv6.
  const std::uint8_t* bytes() const { return bytes_.data(); }
  std::array<std::uint8_t, 4> v4_bytes() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }
  const std::array<std::uint8_t, 16>& v6_bytes() const { return bytes_; }

  // "203.0.113.7" or "2001:db8::1" (the canonical form inet_ntop writes).
  std::string to_string() const;
  // As to_string, with an IPv6 address in square brackets ("[::1]").
  std::string to_url_host() const;

  auto operator<=>(const IpAddress&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
};

// Resolves a host name for a TCP port: every address found, in the resolver's
// order, duplicates removed; an empty answer is an error. The error is the
// resolver's own description ("Name or service not known").
using Lookup =
    std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo). Blocks the calling thread without a
// time-out of its own.
std::expected<std::vector<IpAddress>, std::string> system_lookup(const std::string& host, std::uint16_t port);

// A listening TCP socket on 127.0.0.1 at the port (0: one the system picks),
// close-on-exec, with address reuse on: a port whose earlier connections
// linger in a closing state binds again, while a port another socket listens
// on does not (Linux never shares a listening port without SO_REUSEPORT). The
// errno of the failing step otherwise.
std::expected<UniqueFd, int> listen_loopback(std::uint16_t port, int backlog);

}  // namespace zentor::net
