// The commands that read the connection and the local ports:
// get_connection_state, get_traffic_stats, get_active_ports and
// check_port_available (all answered on the main thread).
#pragma once

#include <cstdint>

#include "commands/router.hpp"
#include "core/connection.hpp"

namespace zentor::commands {

// The reply of get_active_ports: {"socks", "http", "clash_api"} from the
// process-wide port values.
struct ActivePorts {
  std::uint16_t socks = 0;
  std::uint16_t http = 0;
  std::uint16_t clash_api = 0;
};
json::Ordered to_json(const ActivePorts& ports);
ActivePorts active_ports();

// The connection state in its reply form.
Reply get_connection_state(const Call& call);
// The traffic totals since the last connect, switch or reload.
Reply get_traffic_stats(const Call& call);
// The ports of the last connect (1080, 1081, 9090 before the first).
Reply get_active_ports(const Call& call);

// The ports module's probe (core::port_is_free): true when a listening TCP
// socket can be opened on 127.0.0.1 at the port (port 0 always succeeds).
bool check_port_available(std::uint16_t port);
// check_port_available {port}.
Reply check_port_available_command(const Call& call);

}  // namespace zentor::commands
