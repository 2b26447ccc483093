/*
 * Creates a TUN interface and configures it through ioctls on short-lived control sockets. The
 * kernel picks the name, and later requests find the interface by that name or its index.
 * Addresses are set first, then the MTU, and the up flag last. A failing step closes the device
 * descriptor, which also removes the interface, and returns an error text.
 */
#include "tun.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace engine {
namespace {

// The kernel's request block for IPv6 interface addresses.
struct In6Ifreq {
  in6_addr addr;
  uint32_t prefixlen;
  int ifindex;
};

// Reads errno, so it must run before any close, which may overwrite it.
std::string fail(std::string_view name, std::string_view step) {
  return fmt::format("configure {}: {}: {}", name, step, std::strerror(errno));
}

}  // namespace

std::expected<TunDevice, std::string> open_tun(const std::string& device, const Inbound& inbound) {
  int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", device, std::strerror(errno)));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    auto err = fmt::format("create tun interface: {}", std::strerror(errno));
    ::close(fd);
    return std::unexpected(err);
  }
  TunDevice tun{fd, ifr.ifr_name};
  // Closes just the device descriptor; control sockets must be closed before calling it.
  auto give_up = [&](std::string err) {
    ::close(fd);
    return std::unexpected(std::move(err));
  };

  int s4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s4 < 0) return give_up(fail(tun.name, "socket"));
  for (auto& p : inbound.addresses) {
    if (p.addr.family == AF_INET) {
      ifreq r{};
      std::strncpy(r.ifr_name, tun.name.c_str(), IFNAMSIZ - 1);
      auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
      sin->sin_family = AF_INET;
      std::memcpy(&sin->sin_addr, p.addr.b.data(), 4);
      if (::ioctl(s4, SIOCSIFADDR, &r) != 0) {
        auto e = fail(tun.name, "set address");
        ::close(s4);
        return give_up(e);
      }
      // Shifting a 32-bit value by 32 is undefined, so /0 is handled apart. For /24 the shift is
      // 8, giving 255.255.255.0.
      uint32_t mask = p.bits == 0 ? 0 : htonl(~uint32_t(0) << (32 - p.bits));
      // Address and netmask share storage in the request, so the name and family set above still
      // apply.
      sin->sin_addr.s_addr = mask;
      if (::ioctl(s4, SIOCSIFNETMASK, &r) != 0) {
        auto e = fail(tun.name, "set netmask");
        ::close(s4);
        return give_up(e);
      }
    } else {
      int s6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      In6Ifreq r{};
      std::memcpy(&r.addr, p.addr.b.data(), 16);
      r.prefixlen = static_cast<uint32_t>(p.bits);
      r.ifindex = static_cast<int>(::if_nametoindex(tun.name.c_str()));
      if (s6 < 0 || ::ioctl(s6, SIOCSIFADDR, &r) != 0) {
        auto e = fail(tun.name, "set IPv6 address");
        if (s6 >= 0) ::close(s6);
        ::close(s4);
        return give_up(e);
      }
      ::close(s6);
    }
  }
  ifreq r{};
  std::strncpy(r.ifr_name, tun.name.c_str(), IFNAMSIZ - 1);
  r.ifr_mtu = static_cast<int>(inbound.mtu);
  if (::ioctl(s4, SIOCSIFMTU, &r) != 0) {
    auto e = fail(tun.name, "set MTU");
    ::close(s4);
    return give_up(e);
  }
  // Reading the flags first keeps those already set. They share storage with the MTU, so this read
  // must follow the MTU call.
  if (::ioctl(s4, SIOCGIFFLAGS, &r) != 0 || (r.ifr_flags |= IFF_UP | IFF_RUNNING, ::ioctl(s4, SIOCSIFFLAGS, &r) != 0)) {
    auto e = fail(tun.name, "bring up");
    ::close(s4);
    return give_up(e);
  }
  ::close(s4);
  return tun;
}

}  // namespace engine
