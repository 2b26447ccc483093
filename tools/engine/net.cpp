/*
 * Parses and formats addresses, prefixes and host:port destinations, and gives TCP sockets
 * blocking-style calls with timeouts. The sockets made by listen_tcp and dial are non-blocking;
 * read_some and write_all try the system call first and turn to wait_fd only when it would block.
 * wait_fd can watch a second descriptor, stop_fd, whose becoming readable cuts the wait short.
 * dial looks a name up on a separate thread, then tries the addresses in order under one deadline.
 * A descriptor returned by listen_tcp or dial is the caller's to close.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace engine {
namespace {

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 give where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string errno_text(int err) { return lower(std::strerror(err)); }

bool in_v4(const uint8_t* a, uint8_t p0, uint8_t p1, int bits) {
  uint32_t addr = (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3];
  uint32_t net = (uint32_t(p0) << 24) | (uint32_t(p1) << 16);
  // Zero bits is handled apart because shifting a 32-bit value by 32 is undefined.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (addr & mask) == (net & mask);
}

// Returns the length that bind and connect need for the family. A family other than AF_INET is
// filled in as IPv6.
socklen_t fill_sockaddr(const IpAddr& ip, uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ip.family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, ip.b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  std::memcpy(&s->sin6_addr, ip.b.data(), 16);
  return sizeof(sockaddr_in6);
}

uint16_t sockaddr_port(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  return 0;
}

// Shared by resolve and its lookup thread. m guards the other fields, and done is set last, once
// rc and addrs hold the final result.
struct Resolution {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<IpAddr> addrs;
};

// getaddrinfo cannot be interrupted, so it runs on a thread of its own that
// owns its share of the result; a caller that gives up simply leaves it behind.
std::expected<std::vector<IpAddr>, DialError> resolve(const std::string& host,
                                                      std::chrono::steady_clock::time_point deadline, int stop_fd) {
  auto st = std::make_shared<Resolution>();
  // Both captures are copies: the thread may outlive the call, so it must not refer to the
  // caller's host or stack.
  std::thread([st, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<IpAddr> out;
    for (auto* p = res; rc == 0 && p; p = p->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, p->ai_addr, std::min<size_t>(p->ai_addrlen, sizeof ss));
      auto ip = IpAddr::from_sockaddr(ss);
      // Keeps the resolver's order, which dial follows, while leaving out duplicates and families
      // other than IPv4 and IPv6.
      if (ip.family && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    if (res) ::freeaddrinfo(res);
    std::lock_guard lock(st->m);
    st->rc = rc;
    st->addrs = std::move(out);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock lock(st->m);
  while (!st->done) {
    // A condition variable cannot watch a descriptor, so stop_fd is polled with a zero timeout on
    // each round, and the wait below is kept to 20 ms. A negative stop_fd is ignored by poll and
    // never reads as a stop.
    if (wait_fd(stop_fd, POLLIN, 0, -1) == Wait::Ready) return std::unexpected(DialError{DialError::Stopped, "closed"});
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(DialError{DialError::Timeout, fmt::format("lookup {}: i/o timeout", host)});
    }
    st->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  // A lookup error of whatever kind is reported as no such host. Past this check the list has at
  // least one address, which dial counts on.
  if (st->rc != 0 || st->addrs.empty()) {
    return std::unexpected(DialError{DialError::NoHost, fmt::format("lookup {}: no such host", host)});
  }
  return st->addrs;
}

}  // namespace

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  IpAddr ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// For other address families the default family stays in place; resolve and sockaddr_str test it
// as false to mean no address.
IpAddr IpAddr::from_sockaddr(const sockaddr_storage& sa) {
  IpAddr ip;
  if (sa.ss_family == AF_INET) {
    ip.family = AF_INET;
    std::memcpy(ip.b.data(), &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, 4);
  } else if (sa.ss_family == AF_INET6) {
    ip.family = AF_INET6;
    std::memcpy(ip.b.data(), &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr, 16);
  }
  return ip;
}

std::string IpAddr::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family == AF_INET ? AF_INET : AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

bool IpAddr::is_loopback() const {
  if (family == AF_INET) return b[0] == 127;
  static const std::array<uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == one;
}

bool IpAddr::is_private() const {
  if (family == AF_INET) {
    const uint8_t* a = b.data();
    return in_v4(a, 0, 0, 8) || in_v4(a, 10, 0, 8) || in_v4(a, 100, 64, 10) || in_v4(a, 127, 0, 8) ||
           in_v4(a, 169, 254, 16) || in_v4(a, 172, 16, 12) || in_v4(a, 192, 168, 16) || in_v4(a, 224, 0, 3);
  }
  static const std::array<uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped.begin(), mapped.end(), b.begin())) {
    IpAddr v4;
    v4.family = AF_INET;
    std::copy(b.begin() + 12, b.end(), v4.b.begin());
    return v4.is_private();
  }
  bool zero_upper = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  if (zero_upper && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return true;                     // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;     // fe80::/10
  if (b[0] == 0xff) return true;                              // ff00::/8
  return false;
}

std::optional<Prefix> Prefix::parse(std::string_view text) {
  auto slash = text.find('/');
  auto ip = IpAddr::parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  int max = ip->family == AF_INET ? 32 : 128;
  int bits = max;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    // At most three digits, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    // Leading zeros are refused, so /08 fails while /0 is accepted and matches the whole family.
    if (bits > max || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  }
  return Prefix{*ip, bits};
}

bool Prefix::contains(const IpAddr& ip) const {
  IpAddr probe = ip;
  // An IPv4-mapped IPv6 destination is compared as its IPv4 address.
  if (addr.family == AF_INET && ip.family == AF_INET6) {
    static const std::array<uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(mapped.begin(), mapped.end(), ip.b.begin())) return false;
    probe.family = AF_INET;
    std::copy(ip.b.begin() + 12, ip.b.end(), probe.b.begin());
    std::fill(probe.b.begin() + 4, probe.b.end(), 0);
  }
  if (probe.family != addr.family) return false;
  // Whole bytes are compared first, then the remaining bits. A /20 gives full = 2 and rest = 4, so
  // two bytes must be equal and the third is compared under the mask 0xf0.
  int full = bits / 8, rest = bits % 8;
  if (!std::equal(addr.b.begin(), addr.b.begin() + full, probe.b.begin())) return false;
  // Also keeps addr.b[full] in range: a /128 has full = 16, one past the last byte.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (addr.b[full] & mask) == (probe.b[full] & mask);
}

std::string Dest::str() const {
  if (ip && ip->family == AF_INET6) return fmt::format("[{}]:{}", ip->str(), port);
  return fmt::format("{}:{}", host, port);
}

// Accepts name:port, IPv4:port and [IPv6]:port. Brackets around anything but an IPv6 address are
// refused.
std::optional<Dest> parse_host_port(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (!IpAddr::parse(host) || IpAddr::parse(host)->family != AF_INET6) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A second colon means an unbracketed IPv6 address, where the port cannot be told apart:
    // ::1:80 is refused, [::1]:80 is taken.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Five digits give at most 99999, so value cannot overflow before the range check. Port 0
  // passes.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return std::nullopt;
  Dest d;
  d.ip = IpAddr::parse(host);
  // The host is normalised so that equal destinations compare equal as text: addresses take
  // inet_ntop's form and names become lower case.
  d.host = d.ip ? d.ip->str() : lower(std::string(host));
  d.port = static_cast<uint16_t>(value);
  return d;
}

std::string sockaddr_str(const sockaddr_storage& sa) {
  auto ip = IpAddr::from_sockaddr(sa);
  if (!ip.family) return "?";
  if (ip.family == AF_INET6) return fmt::format("[{}]:{}", ip.str(), sockaddr_port(sa));
  return fmt::format("{}:{}", ip.str(), sockaddr_port(sa));
}

std::string peer_str(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return sockaddr_str(ss);
}

// Gives the port actually bound, which is how a listener opened on port 0 learns the kernel's
// choice. 0 means the query failed.
uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return sockaddr_port(ss);
}

std::expected<int, std::string> listen_tcp(const IpAddr& ip, uint16_t port) {
  std::string where = ip.family == AF_INET6 ? fmt::format("[{}]:{}", ip.str(), port)
                                            : fmt::format("{}:{}", ip.str(), port);
  int fd = ::socket(ip.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(fmt::format("listen tcp {}: socket: {}", where, errno_text(errno)));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage ss;
  socklen_t len = fill_sockaddr(ip, port, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("listen tcp {}: bind: {}", where, errno_text(err)));
  }
  if (::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("listen tcp {}: listen: {}", where, errno_text(err)));
  }
  return fd;
}

// Waits for events on fd, for timeout_ms at most, or without limit if that is negative. A negative
// stop_fd is left out of the poll. A signal restarts the wait with the full timeout.
Wait wait_fd(int fd, short events, int timeout_ms, int stop_fd) {
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  int n = stop_fd >= 0 ? 2 : 1;
  for (;;) {
    int rc = ::poll(fds, n, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Wait::Stopped;
    if (rc == 0) return Wait::Timeout;
    // Checked before fd, so a stop wins when both are ready.
    if (n == 2 && (fds[1].revents & POLLIN)) return Wait::Stopped;
    // Also reached when poll reports only an error or hang-up on fd; the caller's next read, send
    // or SO_ERROR query then brings out the cause.
    return Wait::Ready;
  }
}

// Returns the byte count, 0 at end of stream, and -1 for an error, a timeout or a stop alike. Data
// already waiting is returned without looking at stop_fd.
long read_some(int fd, void* buf, size_t n, int timeout_ms, int stop_fd) {
  for (;;) {
    long r = ::read(fd, buf, n);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (wait_fd(fd, POLLIN, timeout_ms, stop_fd) != Wait::Ready) return -1;
  }
}

// The timeout applies to each wait, not to the total. On false, part of buf may be filled and
// those bytes are gone from the stream, so the read cannot simply be repeated.
bool read_exact(int fd, void* buf, size_t n, int timeout_ms, int stop_fd) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    long r = read_some(fd, p, n, timeout_ms, stop_fd);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* data, size_t n, int timeout_ms, int stop_fd) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // Works on sockets only, since it uses send; MSG_NOSIGNAL turns a closed peer into an error
    // instead of SIGPIPE.
    long w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The timeout starts again at each wait, so a slow peer that keeps accepting data is not cut
      // off. On false, some bytes may already have been sent.
      if (wait_fd(fd, POLLOUT, timeout_ms, stop_fd) != Wait::Ready) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::expected<int, DialError> dial(const Dest& dest, std::chrono::milliseconds timeout, int stop_fd) {
  // One deadline spans the lookup and all connection attempts: with a 5 s timeout, a 2 s lookup
  // leaves 3 s for the addresses together.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<IpAddr> addrs;
  if (dest.ip) {
    addrs.push_back(*dest.ip);
  } else {
    auto r = resolve(dest.host, deadline, stop_fd);
    if (!r) return std::unexpected(r.error());
    addrs = std::move(*r);
  }
  // Holds the latest failure; when no address connects, the caller sees the error of the last one
  // tried.
  DialError last;
  for (const auto& ip : addrs) {
    std::string where = ip.family == AF_INET6 ? fmt::format("[{}]:{}", ip.str(), dest.port)
                                              : fmt::format("{}:{}", ip.str(), dest.port);
    int fd = ::socket(ip.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = {DialError::Other, fmt::format("dial tcp {}: socket: {}", where, errno_text(errno))};
      continue;
    }
    sockaddr_storage ss;
    socklen_t len = fill_sockaddr(ip, dest.port, ss);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Clamped at 0 because poll takes a negative timeout as no limit, which would lose the
      // deadline once it has passed.
      auto w = wait_fd(fd, POLLOUT, static_cast<int>(std::max<long>(0, left.count())), stop_fd);
      if (w == Wait::Stopped) {
        ::close(fd);
        // A stop ends the whole dial, whereas a timeout or connection error moves on to the next
        // address.
        return std::unexpected(DialError{DialError::Stopped, "closed"});
      }
      if (w == Wait::Timeout) {
        ::close(fd);
        last = {DialError::Timeout, fmt::format("dial tcp {}: i/o timeout", where)};
        continue;
      }
      // Writable only means that the attempt has finished; SO_ERROR tells whether it succeeded,
      // with 0 for a connection.
      socklen_t elen = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    }
    if (err != 0) {
      ::close(fd);
      auto kind = err == ECONNREFUSED                           ? DialError::Refused
                  : (err == ENETUNREACH || err == EHOSTUNREACH) ? DialError::Unreachable
                  : err == ETIMEDOUT                            ? DialError::Timeout
                                                                : DialError::Other;
      last = {kind, fmt::format("dial tcp {}: connect: {}", where, errno_text(err))};
      continue;
    }
    // Sends small writes at once instead of holding them back to be merged.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
  }
  return std::unexpected(last);
}

}  // namespace engine
