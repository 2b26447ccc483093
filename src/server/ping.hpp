// The direct TCP ping: how long opening a TCP connection to a server takes,
// measured over the machine's physical network past any VPN tunnel.
//
// The probe picks a physical interface, resolves the host with its own DNS
// query (A records only) sent out of that interface to public resolvers, and
// connects bound to the same interface. When no interface is found, or the
// interface path fails while setting itself up (its error texts begin with
// "setup:"), it falls back to a plain connection through the system resolver;
// a "setup:" text never reaches the caller. Nothing is sent on the connection.
//
// On Linux a socket is tied to an interface with SO_BINDTOIFINDEX, which needs
// CAP_NET_RAW; without it binding fails and the probe takes the plain path.
//
// Every operation here blocks its calling thread (callers run it on the
// runtime), keeps no state between calls and may run any number of times at
// once. Failures are error texts; nothing is thrown, stored or logged above
// debug level.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zentor::server::ping {

// The time-out every caller passes.
inline constexpr std::uint64_t kPingTimeoutMs = 5000;

// A latency in whole milliseconds (never below 1), or an error text.
using Latency = std::expected<std::uint64_t, std::string>;

// A socket address of either family (the port in network order inside).
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  // The IPv4 address a.b.c.d with that port.
  static Endpoint ipv4(std::span<const std::uint8_t, 4> address, std::uint16_t port);
  // Parses an IPv4 or IPv6 literal (no brackets) with that port.
  static std::optional<Endpoint> parse(std::string_view address, std::uint16_t port);
  Endpoint with_port(std::uint16_t port) const;
  // "1.2.3.4:53" or "[::1]:443".
  std::string to_string() const;
};

// One entry of the system's interface-address list, as the chooser sees it.
struct InterfaceAddress {
  std::string name;
  bool ipv4 = false;
  bool up = false;
  bool running = false;
  bool loopback = false;
};

// The outside world of the probe. Tests replace it to point the DNS queries and
// connects at loopback servers of their own.
struct Network {
  // Picks the interface; default_interface() in the product.
  std::function<std::expected<std::string, std::string>()> choose_interface;
  // Binds a socket to an interface; bind_socket_to_iface() in the product.
  std::function<bool(int fd, const std::string& interface, bool ipv4)> bind_to_interface;
  // Asked in this order in each pass: 8.8.8.8:53, then 1.1.1.1:53.
  std::vector<Endpoint> resolvers;
  // The system resolver for host and port (decimal text): every address found,
  // or the resolver's error text. getaddrinfo in the product.
  std::function<std::expected<std::vector<Endpoint>, std::string>(const std::string& host, const std::string& port)>
      system_lookup;
};

Network product_network();
// The network given, or the product's (built once) for null.
const Network& network_or_product(const Network* network);

// The probe: latency of a connect to host (a name, an IPv4 literal or an IPv6
// literal with or without one pair of brackets) and port, the connect bounded
// by the time-out, over that network (null: the product's). Texts: "DNS response too short", "DNS rcode={}", "No DNS
// answers", "No A record found", "DNS query timed out", "DNS send: {}", "DNS
// recv: {}", "DNS resolution failed for {}: {}", "No addresses found for {}",
// "Failed to create socket: {}", "Connection timed out", "Connection failed: {}".
Latency tcp_ping(const std::string& host, std::uint16_t port, std::uint64_t timeout_ms, const Network* network);

// The plain path: system lookup of "{host}:{port}", first address, connect.
Latency tcp_ping_direct(const std::string& host, std::uint16_t port, std::uint64_t timeout_ms, const Network& net);
// Takes "{host}:{port}" directly when it is an IPv4 or bracketed IPv6 socket
// address, else splits it at its last colon and asks the system resolver.
std::expected<std::vector<Endpoint>, std::string> resolve_system(const std::string& host, std::uint16_t port,
                                                                 const Network& net);
// The own DNS query out of the interface; the first IPv4 address answered
// (port 0). A text beginning "setup:" means no resolver answered at all (or the
// socket could not be set up) and the caller should take the plain path.
std::expected<Endpoint, std::string> resolve_dns_direct(const std::string& host, const std::string& interface,
                                                        std::uint64_t timeout_ms, const Network& net);
// Connect bound to the interface; "setup: create socket: {}" and "setup:
// bind-to-interface failed" send the caller to the plain path.
Latency tcp_connect(const Endpoint& address, std::uint16_t port, const std::string& interface, std::uint64_t timeout_ms,
                    const Network& net);

// The chosen physical interface, or "getifaddrs failed" / "No physical interface found".
std::expected<std::string, std::string> default_interface();
// The choice over a listed walk: IPv4, up, running, not loopback, not a tunnel
// ("tun", "utun", "tap", "wg", "ipsec", "ppp") nor a virtual interface
// ("docker", "br-", "veth", "virbr", "vboxnet", "vmnet", "lxc", "cni",
// "flannel", "zt", "tailscale"); the first "en" name wins at once, else the
// first qualifying name.
std::expected<std::string, std::string> choose_interface(const std::vector<InterfaceAddress>& walk);
// False when the name holds a zero byte, names no interface, or the system
// refuses the binding (the reason goes to the debug log).
bool bind_socket_to_iface(int fd, const std::string& interface, bool ipv4);

// The A query for host with the query ID (a fresh random one from the system's
// random source when not given, so an off-path sender cannot guess it):
// recursion desired, one question, QTYPE 1, QCLASS 1. Each probe builds its
// own query and sends it from its own socket, so from a fresh source port.
std::vector<std::uint8_t> build_dns_a_query(std::string_view host);
std::vector<std::uint8_t> build_dns_a_query(std::string_view host, std::uint16_t id);
std::uint16_t random_query_id();
// True when the datagram answers this query: the same ID and exactly one
// question that matches the query's name (ASCII case aside), type and class.
// Anything else is dropped while the probe waits for its answer.
bool answers_query(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> query);
// True when the host can be written as a query: labels of 1 to 63 bytes (one
// trailing dot allowed), 253 bytes at most.
bool is_valid_dns_name(std::string_view host);
// The first A record's address (port 0), or "DNS response too short",
// "DNS rcode={}", "No DNS answers", "No A record found". Never reads outside
// the bytes given, whatever they hold.
std::expected<Endpoint, std::string> parse_dns_a_response(std::span<const std::uint8_t> bytes);

// The caller's time-out clamped to 800..3000 ms, divided by 4.
std::chrono::milliseconds per_try_timeout(std::uint64_t timeout_ms);
// Microseconds rounded to the nearest millisecond (halves up), at least 1.
std::uint64_t latency_ms(std::chrono::microseconds elapsed);

}  // namespace zentor::server::ping
