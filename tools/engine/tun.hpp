// The TUN inbound's device: opened and configured (addresses, MTU, up) while the
// process holds cap_net_admin (or runs as root). Packets that reach it are not forwarded: this
// engine relays only its SOCKS and HTTP inbounds, and installs no routes.
#pragma once

#include <expected>
#include <string>

#include "config.hpp"

namespace engine {

struct TunDevice {
  int fd = -1;
  std::string name;
};

// Errors: "open /dev/net/tun: No such file or directory", "configure tun0: ...".
std::expected<TunDevice, std::string> open_tun(const std::string& device, const Inbound& inbound);

}  // namespace engine
