// Addresses, prefixes and the socket helpers of the stand-in engine.
//
// Every descriptor made here is close-on-exec and non-blocking; every wait
// also watches the caller's stop descriptor (an eventfd that becomes readable
// when the engine closes), so no thread can be stuck past a stop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace engine {

struct IpAddr {
  int family = 0;               // AF_INET or AF_INET6
  std::array<uint8_t, 16> b{};  // IPv4 in the first four bytes

  // An address literal without brackets, port or zone.
  static std::optional<IpAddr> parse(std::string_view text);
  static IpAddr from_sockaddr(const sockaddr_storage& sa);
  std::string str() const;
  bool is_loopback() const;
  // Not publicly routable: unspecified, loopback, private, shared, link-local,
  // multicast and reserved ranges (an IPv4-mapped IPv6 address as its IPv4).
  bool is_private() const;
  bool operator==(const IpAddr&) const = default;
};

struct Prefix {
  IpAddr addr;
  int bits = 0;
  // "a.b.c.d/n", "x::y/n", or a bare address meaning a single host.
  static std::optional<Prefix> parse(std::string_view text);
  bool contains(const IpAddr& ip) const;
};

// A destination as a client asked for it: a domain (lower case) or an address.
struct Dest {
  std::string host;
  std::optional<IpAddr> ip;
  uint16_t port = 0;
  std::string str() const;  // "host:port", "[v6]:port"
};

// "host:port" with an optional bracketed IPv6 host; the port must be given.
std::optional<Dest> parse_host_port(std::string_view text);

std::string sockaddr_str(const sockaddr_storage& sa);
std::string peer_str(int fd);
uint16_t local_port(int fd);

// A listening TCP socket on a loopback address (SO_REUSEADDR only). The error
// reads "listen tcp 127.0.0.1:1080: bind: address already in use".
std::expected<int, std::string> listen_tcp(const IpAddr& ip, uint16_t port);

enum class Wait { Ready, Timeout, Stopped };
// Waits for `events` on fd; a negative timeout waits without limit.
Wait wait_fd(int fd, short events, int timeout_ms, int stop_fd);

// Reads up to n bytes, waiting at most timeout_ms for each read; 0 at end of
// stream, -1 on error, time-out or stop.
long read_some(int fd, void* buf, size_t n, int timeout_ms, int stop_fd);
bool read_exact(int fd, void* buf, size_t n, int timeout_ms, int stop_fd);
bool write_all(int fd, const void* data, size_t n, int timeout_ms, int stop_fd);
inline bool write_all(int fd, std::string_view s, int timeout_ms, int stop_fd) {
  return write_all(fd, s.data(), s.size(), timeout_ms, stop_fd);
}

struct DialError {
  enum Kind { Refused, Timeout, Unreachable, NoHost, Stopped, Other } kind = Other;
  std::string text;  // "dial tcp 127.0.0.1:9: connect: connection refused"
};
// Resolves the destination (domains through the system resolver) and connects
// to its addresses in turn within the time-out.
std::expected<int, DialError> dial(const Dest& dest, std::chrono::milliseconds timeout, int stop_fd);

}  // namespace engine
