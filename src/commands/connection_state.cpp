#include "commands/connection_state.hpp"

#include "core/ports.hpp"

namespace zentor::commands {

json::Ordered to_json(const TrafficStats& stats) {
  json::Ordered out = json::Ordered::object();
  out["upload"] = stats.upload;
  out["download"] = stats.download;
  return out;
}

TrafficStats traffic_stats(const core::TrafficPair& pair) { return {pair.up, pair.down}; }

json::Ordered to_json(const ActivePorts& ports) {
  json::Ordered out = json::Ordered::object();
  out["socks"] = ports.socks;
  out["http"] = ports.http;
  out["clash_api"] = ports.clash_api;
  return out;
}

ActivePorts active_ports() {
  return {core::ACTIVE_SOCKS_PORT.load(), core::ACTIVE_HTTP_PORT.load(), core::CLASH_API_PORT.load()};
}

Reply get_connection_state(const json::Ordered&, shell::AppHandle& app) {
  auto state = arg_state<ConnectionStateWrapper>(app, "get_connection_state", "connectionState");
  if (!state) return std::unexpected(state.error());
  return core::to_json((*state)->manager.get_state());
}

Reply get_traffic_stats(const json::Ordered&, shell::AppHandle& app) {
  auto state = arg_state<ConnectionStateWrapper>(app, "get_traffic_stats", "connectionState");
  if (!state) return std::unexpected(state.error());
  return to_json(traffic_stats((*state)->manager.get_traffic()));
}

Reply get_active_ports(const json::Ordered&, shell::AppHandle&) { return to_json(active_ports()); }

}  // namespace zentor::commands
