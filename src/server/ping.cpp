/*
 * Measures a TCP connect by trying an interface-bound path first and a plain path second. tcp_ping
 * picks the interface, turns the host into an Endpoint (a literal directly, a name through a DNS
 * exchange over UDP) and hands it to tcp_connect; tcp_ping_direct goes through the system lookup
 * instead. Both end in connect_bounded, which does the timing. Errors travel up as text, and the
 * prefix "setup:" is the signal that steers tcp_ping from the first path to the second, so a new
 * error text must carry it or not with that in mind. The Network passed down supplies the
 * interface choice, the binding, the resolvers and the system lookup.
 */
#include "server/ping.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace zentor::server::ping {
namespace {

constexpr std::string_view kTarget = "zentor_lib::server::ping";
// Tunnels, and on Linux the virtual interfaces of containers, virtual machines
// and overlay networks: none of them is the physical path the probe is after.
constexpr std::array<std::string_view, 17> kSkippedPrefixes = {
    "tun",   "utun",    "tap",   "wg",  "ipsec", "ppp",     "docker", "br-",      "veth",
    "virbr", "vboxnet", "vmnet", "lxc", "cni",   "flannel", "zt",     "tailscale"};
// The classic limit for a DNS message over UDP, which fits a query that carries no EDNS option
// asking for more. A longer datagram is cut to this size by recvfrom, and the parser then works on
// what was kept.
constexpr std::size_t kAnswerBuffer = 512;

using SteadyClock = std::chrono::steady_clock;

std::string os_error(int err) { return std::strerror(err); }

using Fd = UniqueFd;

// Milliseconds left until the deadline, for poll (0 once it has passed).
int remaining_ms(SteadyClock::time_point deadline) {
  // Rounded up, because rounding down would turn the last 0.4 ms into 0 and let poll give up
  // before the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  // The upper bound keeps a far deadline within the int that poll takes, and the lower bound
  // matters because a negative value would make poll wait without end.
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits for the events until the deadline; false on time-out.
std::expected<bool, int> wait_fd(int fd, short events, SteadyClock::time_point deadline) {
  // A signal ends poll early with EINTR; the loop then recomputes the remaining time, so
  // interruptions do not lengthen the wait. With the deadline already past, poll still looks once
  // without blocking.
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    // Also reached when poll reports an error or hang-up on the descriptor, so true means "go and
    // look", not success. The callers learn the outcome from SO_ERROR or recvfrom.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Connects the open socket, bounded by the time-out; the latency counts from
// just before the connect to its completion.
Latency connect_bounded(int fd, const Endpoint& to, std::uint64_t timeout_ms) {
  // The current flags are read first so that adding O_NONBLOCK keeps the others. Without
  // non-blocking mode, connect would wait for the system's own limit instead of timeout_ms.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(fmt::format("Connection failed: {}", os_error(errno)));
  }
  const auto start = SteadyClock::now();
  // The cap keeps the sum within the clock's range: 2^40 ms is about 1.1e18 ns, while a signed
  // 64-bit nanosecond count ends near 9.2e18.
  const auto deadline = start + std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 1ULL << 40));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    // Both codes mean the attempt goes on in the background: an interrupted connect is not
    // cancelled, so it is awaited in the same way as one in progress and not called again.
    if (errno != EINPROGRESS && errno != EINTR) {
      return std::unexpected(fmt::format("Connection failed: {}", os_error(errno)));
    }
    auto ready = wait_fd(fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(fmt::format("Connection failed: {}", os_error(ready.error())));
    if (!*ready) return std::unexpected("Connection timed out");
    // A socket becomes writable when the connect fails as well as when it succeeds. SO_ERROR tells
    // the two apart, for example ECONNREFUSED for a closed port and 0 for an open one.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(fmt::format("Connection failed: {}", os_error(err)));
  }
  // Reached straight from connect when it completes at once, or after the wait. The clock started
  // after the socket was created, bound and resolved for, so none of that counts towards the
  // latency.
  return latency_ms(std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start));
}

// Compares family, port and address field by field, since the rest of the storage (padding, IPv6
// flow label and scope) may differ for the same peer. Both ports are in network order, so no
// conversion is needed. Families other than IPv4 and IPv6 never match.
bool same_endpoint(const sockaddr_storage& a, const Endpoint& b) {
  if (a.ss_family != b.family()) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b.storage);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b.storage);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// The host as an address literal: IPv4, IPv6, or IPv6 inside one pair of brackets.
std::optional<Endpoint> literal_address(std::string_view host) {
  // Port 0 is a placeholder here; tcp_connect puts the real one in through with_port.
  if (auto e = Endpoint::parse(host, 0)) return e;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto inner = Endpoint::parse(host.substr(1, host.size() - 2), 0);
    if (inner && inner->family() == AF_INET6) return inner;
  }
  return std::nullopt;
}

// Collects the addresses in the order getaddrinfo gives them, which matters because
// tcp_ping_direct uses just the first. They are copied into Endpoints so that the system's list
// can be freed before returning.
std::expected<std::vector<Endpoint>, std::string> getaddrinfo_lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // EAI_SYSTEM says only that the cause is in errno; the other codes have their own texts.
  if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? os_error(errno) : ::gai_strerror(rc)));
  std::vector<Endpoint> out;
  for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Guards the memcpy below, whose target is one sockaddr_storage.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.storage, ai->ai_addr, ai->ai_addrlen);
    e.length = ai->ai_addrlen;
    out.push_back(e);
  }
  ::freeaddrinfo(found);
  return out;
}

// Reads a big-endian 16-bit number, as DNS stores them: bytes 0x01 0x02 give 258. The caller must
// have checked that at + 1 is inside the span.
std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

// The four bytes are already in network order and are copied as they stand; only the port is
// converted.
Endpoint Endpoint::ipv4(std::span<const std::uint8_t, 4> address, std::uint16_t port) {
  Endpoint e;
  auto& in = reinterpret_cast<sockaddr_in&>(e.storage);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  std::memcpy(&in.sin_addr, address.data(), 4);
  e.length = sizeof(sockaddr_in);
  return e;
}

std::optional<Endpoint> Endpoint::parse(std::string_view address, std::uint16_t port) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  Endpoint e;
  auto& in = reinterpret_cast<sockaddr_in&>(e.storage);
  if (::inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    e.length = sizeof(sockaddr_in);
    return e;
  }
  // Clears the storage before the IPv6 attempt, so that nothing from the IPv4 one can remain in
  // it.
  e = Endpoint{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(e.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    e.length = sizeof(sockaddr_in6);
    return e;
  }
  return std::nullopt;
}

// Returns a changed copy and leaves this object alone. An endpoint of another family, such as a
// default-made one, comes back unchanged.
Endpoint Endpoint::with_port(std::uint16_t port) const {
  Endpoint e = *this;
  if (family() == AF_INET) reinterpret_cast<sockaddr_in&>(e.storage).sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6&>(e.storage).sin6_port = htons(port);
  return e;
}

std::string Endpoint::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(in.sin_port));
  }
  if (family() == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(in6.sin6_port));
  }
  return "?";
}

Network product_network() {
  Network n;
  n.choose_interface = default_interface;
  n.bind_to_interface = bind_socket_to_iface;
  const std::array<std::uint8_t, 4> google{8, 8, 8, 8};
  const std::array<std::uint8_t, 4> cloudflare{1, 1, 1, 1};
  n.resolvers = {Endpoint::ipv4(google, 53), Endpoint::ipv4(cloudflare, 53)};
  n.system_lookup = getaddrinfo_lookup;
  return n;
}

const Network& network_or_product(const Network* network) {
  if (network != nullptr) return *network;
  // Initialised once even when several threads arrive together. The object is never deleted, so
  // the reference stays usable until the process ends, static destruction included.
  static const auto* product = new Network(product_network());
  return *product;
}

// The result lies between 200 and 750 ms: 5000 is clamped to 3000 and gives 750, and 400 is raised
// to 800 and gives 200.
std::chrono::milliseconds per_try_timeout(std::uint64_t timeout_ms) {
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 800, 3000) / 4);
}

std::uint64_t latency_ms(std::chrono::microseconds elapsed) {
  // A negative duration becomes 0 before the cast, which would otherwise turn it into a huge
  // unsigned value.
  const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  // 1499 us gives 1 and 1500 us gives 2; 300 us rounds to 0 and is raised to 1.
  return std::max<std::uint64_t>((us + 500) / 1000, 1);
}

// Works on plain data without system calls, so the rules can be exercised with made-up lists. For
// eth0, docker0, enp3s0, all up and running with IPv4, it remembers eth0, skips docker0 and
// returns enp3s0; without the last entry it returns eth0.
std::expected<std::string, std::string> choose_interface(const std::vector<InterfaceAddress>& walk) {
  std::optional<std::string> first;
  for (const auto& entry : walk) {
    if (!entry.ipv4 || !entry.up || !entry.running || entry.loopback) continue;
    const bool tunnel = std::ranges::any_of(kSkippedPrefixes, [&](auto p) { return entry.name.starts_with(p); });
    if (tunnel) continue;
    if (entry.name.starts_with("en")) return entry.name;
    if (!first) first = entry.name;
  }
  if (first) return *first;
  return std::unexpected("No physical interface found");
}

std::expected<std::string, std::string> default_interface() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected("getifaddrs failed");
  // The system list has one entry per address, so an interface can appear several times; only its
  // IPv4 entries can qualify in choose_interface.
  std::vector<InterfaceAddress> walk;
  for (auto* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    InterfaceAddress entry;
    entry.name = utf8::lossy(ifa->ifa_name != nullptr ? ifa->ifa_name : "");
    // ifa_addr may be null for an interface without an address, so it is tested before the family
    // is read.
    entry.ipv4 = ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET;
    entry.up = (ifa->ifa_flags & IFF_UP) != 0;
    entry.running = (ifa->ifa_flags & IFF_RUNNING) != 0;
    entry.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    walk.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return choose_interface(walk);
}

bool bind_socket_to_iface(int fd, const std::string& interface, bool ipv4) {
  (void)ipv4;  // one option serves both families on Linux
  // c_str() would end at the zero byte, and "eth0" followed by a zero and more text would bind to
  // eth0 instead of being refused.
  if (interface.find('\0') != std::string::npos) return false;
  const unsigned index = ::if_nametoindex(interface.c_str());
  if (index == 0) {
    log::debug(kTarget, "if_nametoindex({}) returned 0", interface);
    return false;
  }
  const int value = static_cast<int>(index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0) {
    log::debug(kTarget, "SO_BINDTOIFINDEX({}, idx {}) failed: {}", interface, index, os_error(errno));
    return false;
  }
  return true;
}

// Walks the labels between dots after dropping one trailing dot. "a..b" fails on its empty label,
// and "." fails because nothing is left. Only lengths are checked, not which characters a label
// holds.
bool is_valid_dns_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    const auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Writes a 12-byte header, then each label behind its length byte, then a zero byte, type and
// class. For "a.bc" the name is 1 'a' 2 'b' 'c', so the query has 12 + 5 + 5 = 22 bytes. The host
// must have passed is_valid_dns_name: a label's length goes into a single byte, and values from 64
// up do not mean a plain label in DNS.
std::vector<std::uint8_t> build_dns_a_query(std::string_view host, std::uint16_t id) {
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id & 0xFF),
                                 0x01,
                                 0x00,
                                 0x00,
                                 0x01,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x00};
  if (host.ends_with('.')) host.remove_suffix(1);
  std::size_t start = 0;
  while (!host.empty()) {
    const auto dot = host.find('.', start);
    const auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The zero byte ends the name; the two pairs after it are the type and the class.
  q.insert(q.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  return q;
}

std::uint16_t random_query_id() {
  std::uint16_t id = 0;
  // getrandom never returns short for two bytes once the pool is ready; the
  // clock only stands in should the call itself be refused.
  if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
    const auto ticks = static_cast<std::uint64_t>(SteadyClock::now().time_since_epoch().count());
    id = static_cast<std::uint16_t>((ticks * 2654435761U) >> 16);
  }
  return id;
}

std::vector<std::uint8_t> build_dns_a_query(std::string_view host) {
  return build_dns_a_query(host, random_query_id());
}

bool answers_query(std::span<const std::uint8_t> answer, std::span<const std::uint8_t> query) {
  // 12 header bytes plus the smallest question, a zero byte with type and class. An answer repeats
  // the question, so one shorter than the query cannot match, and this check also keeps the reads
  // below inside both spans.
  if (query.size() < 12 + 5 || answer.size() < query.size()) return false;
  if (answer[0] != query[0] || answer[1] != query[1]) return false;
  if (read16(answer, 4) != 1) return false;
  // The question: name labels compared without regard to ASCII case (length
  // bytes are below 64, so lower-casing leaves them alone), type and class exact.
  const std::size_t name_end = query.size() - 4;
  auto lower = [](std::uint8_t c) { return static_cast<std::uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  for (std::size_t i = 12; i < name_end; ++i) {
    if (lower(answer[i]) != lower(query[i])) return false;
  }
  return std::equal(query.begin() + static_cast<std::ptrdiff_t>(name_end), query.end(),
                    answer.begin() + static_cast<std::ptrdiff_t>(name_end));
}

std::expected<Endpoint, std::string> parse_dns_a_response(std::span<const std::uint8_t> b) {
  const std::size_t size = b.size();
  if (size < 12) return std::unexpected("DNS response too short");
  // The response code is the low four bits of the fourth byte: 0x83 gives 3.
  const int rcode = b[3] & 0x0F;
  if (rcode != 0) return std::unexpected(fmt::format("DNS rcode={}", rcode));
  const std::uint16_t answers = read16(b, 6);
  if (answers == 0) return std::unexpected("No DNS answers");
  // Positions only grow and stay far below any overflow (at most 65535
  // answers of at most 65545 bytes each); every read is checked against size.
  std::size_t pos = 12;
  while (pos < size && b[pos] != 0) pos += b[pos] + 1;
  // Steps over the zero byte that ends the question's name and its four bytes of type and class.
  // This counts on exactly one question, which answers_query has established for datagrams from
  // resolve_dns_direct.
  pos += 5;
  for (std::uint32_t i = 0; i < answers; ++i) {
    if (pos >= size) {
      // Moves past the end so that the check below stops the loop.
      pos += 1;
    } else if (b[pos] >= 0xC0) {
      pos += 2;  // a pointer ends the name; it is never followed, so it cannot loop
    } else {
      while (pos < size && b[pos] != 0) pos += b[pos] + 1;
      pos += 1;
    }
    // The comparison with size comes first because the subtraction is unsigned and would wrap. Ten
    // bytes are the fixed part of a record: type 2, class 2, time to live 4, data length 2.
    if (pos > size || size - pos < 10) break;
    const std::uint16_t type = read16(b, pos);
    const std::uint16_t rdlength = read16(b, pos + 8);
    if (size - pos - 10 < rdlength) break;
    if (type == 1 && rdlength == 4) return Endpoint::ipv4(b.subspan(pos + 10).first<4>(), 0);
    // Skips a record of another kind, such as the CNAME that often precedes the address: with 6
    // bytes of data, pos advances by 16 to the next record's name.
    pos += 10 + rdlength;
  }
  return std::unexpected("No A record found");
}

std::expected<Endpoint, std::string> resolve_dns_direct(const std::string& host, const std::string& interface,
                                                        std::uint64_t timeout_ms, const Network& net) {
  // A name that cannot be written as a query is left to the system resolver.
  if (!is_valid_dns_name(host)) return std::unexpected("setup: invalid DNS name");
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return std::unexpected(fmt::format("setup: UDP socket: {}", os_error(errno)));
  sockaddr_in any{};
  // The zeroed address and port let the kernel choose the local address and a free port.
  any.sin_family = AF_INET;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected(fmt::format("setup: UDP socket: {}", os_error(errno)));
  }
  if (!net.bind_to_interface(sock.get(), interface, true)) {
    return std::unexpected("setup: bind DNS socket to interface failed");
  }
  // Built once and sent unchanged each time, so a late answer to the first pass is still accepted
  // when the same resolver is being waited for in the second.
  const auto query = build_dns_a_query(host);
  const auto per_try = per_try_timeout(timeout_ms);
  std::array<std::uint8_t, kAnswerBuffer> buffer{};
  std::string last_error = "DNS query timed out";
  bool answered = false;
  // With two resolvers and 750 ms a try, silence from both costs at most about 3 s. The connect
  // that follows has its own full time-out on top of this.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& resolver : net.resolvers) {
      if (::sendto(sock.get(), query.data(), query.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&resolver.storage), resolver.length) < 0) {
        last_error = fmt::format("DNS send: {}", os_error(errno));
        continue;
      }
      // Set once per try, outside the loop, so dropped datagrams do not restart the waiting time.
      const auto deadline = SteadyClock::now() + per_try;
      std::optional<std::size_t> got;
      while (!got) {
        auto ready = wait_fd(sock.get(), POLLIN, deadline);
        if (!ready) {
          last_error = fmt::format("DNS recv: {}", os_error(ready.error()));
          break;
        }
        if (!*ready) {
          last_error = "DNS query timed out";
          break;
        }
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const auto n = ::recvfrom(sock.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                  &from_len);
        if (n < 0) {
          // poll can report a datagram that is gone by the time it is read, for instance after a
          // bad checksum. The socket is non-blocking, so this shows up as EAGAIN and the wait
          // resumes instead of hanging in recvfrom.
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
          last_error = fmt::format("DNS recv: {}", os_error(errno));
          break;
        }
        // Only the resolver asked, answering this query (its id and its
        // question), counts: anything else may be forged and is dropped.
        if (!same_endpoint(from, resolver) ||
            !answers_query(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), query)) {
          continue;
        }
        got = static_cast<std::size_t>(n);
      }
      if (!got) continue;
      // Set even if the answer turns out to hold no address. An error answer does not end the
      // search: the next resolver is still asked, and the first usable address wins.
      answered = true;
      auto address = parse_dns_a_response(std::span<const std::uint8_t>(buffer.data(), *got));
      if (address) return *address;
      last_error = address.error();
    }
  }
  // Once a resolver has answered, the error goes out without the prefix and tcp_ping reports it.
  // If both resolvers say code 3 in both passes, the caller gets "DNS rcode=3" and the system
  // resolver is not asked.
  if (answered) return std::unexpected(last_error);
  return std::unexpected(fmt::format("setup: {}", last_error));
}

Latency tcp_connect(const Endpoint& address, std::uint16_t port, const std::string& interface, std::uint64_t timeout_ms,
                    const Network& net) {
  Fd sock(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return std::unexpected(fmt::format("setup: create socket: {}", os_error(errno)));
  if (!net.bind_to_interface(sock.get(), interface, address.family() == AF_INET)) {
    return std::unexpected("setup: bind-to-interface failed");
  }
  // Errors from here on have no "setup:" prefix, so a refused or timed-out connect is the final
  // result and is not tried again over the plain path.
  return connect_bounded(sock.get(), address.with_port(port), timeout_ms);
}

std::expected<std::vector<Endpoint>, std::string> resolve_system(const std::string& host, std::uint16_t port,
                                                                 const Network& net) {
  const std::string joined = fmt::format("{}:{}", host, port);
  // The last colon is the one just added, because the port text has none. "::1" with port 443
  // becomes "::1:443" and splits into "::1" and "443"; lacking brackets, it then goes to the
  // system lookup, not the literal branches.
  const auto colon = joined.rfind(':');
  const std::string name = joined.substr(0, colon);
  const std::string service = joined.substr(colon + 1);
  if (auto v4 = Endpoint::parse(name, port); v4 && v4->family() == AF_INET) return std::vector<Endpoint>{*v4};
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    if (auto v6 = Endpoint::parse(std::string_view(name).substr(1, name.size() - 2), port);
        v6 && v6->family() == AF_INET6) {
      return std::vector<Endpoint>{*v6};
    }
  }
  auto found = net.system_lookup(name, service);
  if (!found) return std::unexpected(fmt::format("DNS resolution failed for {}: {}", host, found.error()));
  if (found->empty()) return std::unexpected(fmt::format("No addresses found for {}", host));
  return found;
}

Latency tcp_ping_direct(const std::string& host, std::uint16_t port, std::uint64_t timeout_ms, const Network& net) {
  auto addresses = resolve_system(host, port, net);
  if (!addresses) return std::unexpected(addresses.error());
  // resolve_system turns an empty list into an error, so there is a first address here. The others
  // are not tried when it fails.
  const Endpoint& to = addresses->front();
  Fd sock(::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return std::unexpected(fmt::format("Failed to create socket: {}", os_error(errno)));
  return connect_bounded(sock.get(), to, timeout_ms);
}

Latency tcp_ping(const std::string& host, std::uint16_t port, std::uint64_t timeout_ms, const Network* network) {
  const Network& net = network_or_product(network);
  auto interface = net.choose_interface();
  if (interface) {
    // Starts out as an error only because a value is required; both branches below replace it.
    std::expected<Endpoint, std::string> address = std::unexpected(std::string());
    if (auto literal = literal_address(host)) {
      address = *literal;
    } else {
      address = resolve_dns_direct(host, *interface, timeout_ms, net);
    }
    if (address) {
      auto latency = tcp_connect(*address, port, *interface, timeout_ms, net);
      // A latency or a real connect failure ends the probe. Only a "setup:" error, such as a
      // refused binding, falls through to the plain path, which begins again with its own lookup.
      if (latency || !latency.error().starts_with("setup:")) return latency;
    } else if (!address.error().starts_with("setup:")) {
      return std::unexpected(address.error());
    }
  }
  return tcp_ping_direct(host, port, timeout_ms, net);
}

}  // namespace zentor::server::ping
