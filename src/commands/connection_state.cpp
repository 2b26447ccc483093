/*
 * Answers questions about the connection and the local ports without changing either. State and
 * traffic come from the services' connection object, the ports from process-wide values that are
 * read afresh for each request.
 */
#include "commands/connection_state.hpp"

#include "core/ports.hpp"

namespace zentor::commands {

json::Ordered to_json(const ActivePorts& ports) {
  json::Ordered out = json::Ordered::object();
  out["socks"] = ports.socks;
  out["http"] = ports.http;
  out["clash_api"] = ports.clash_api;
  return out;
}

ActivePorts active_ports() {
  // The values are matched to the fields by position (socks, http, clash_api), so the order here
  // must follow the struct.
  return {core::ACTIVE_SOCKS_PORT.load(), core::ACTIVE_HTTP_PORT.load(), core::CLASH_API_PORT.load()};
}

Reply get_connection_state(const Call& call) { return core::to_json(call.services.connection.get_state()); }

Reply get_traffic_stats(const Call& call) {
  return core::to_json(core::traffic_stats(call.services.connection.get_traffic()));
}

Reply get_active_ports(const Call&) { return to_json(active_ports()); }

// The answer holds for the moment of the probe; another process may take the port right after.
bool check_port_available(std::uint16_t port) { return core::port_is_free(port); }

Reply check_port_available_command(const Call& call) {
  auto port = arg_u16(call, "port");
  if (!port) return std::unexpected(port.error());
  return json::Ordered(check_port_available(*port));
}

}  // namespace zentor::commands
