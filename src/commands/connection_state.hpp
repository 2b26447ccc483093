// The connection's shared state and the commands that read it and the local
// ports: get_connection_state, get_traffic_stats, get_active_ports (all
// answered on the main thread).
#pragma once

#include <atomic>
#include <cstdint>

#include "commands/router.hpp"
#include "core/connection.hpp"

namespace zentor::commands {

// The shared state of the shell that holds the one ConnectionManager
// (Disconnected, no server, no start time, zero counts at start). Registered
// once at start-up; commands take it as `connectionState`, background tasks
// look it up through the handle.
struct ConnectionStateWrapper {
  core::ConnectionManager manager;
  // Set for the whole run of a connect; a second connect meanwhile is refused.
  std::atomic<bool> connect_running{false};
};

// The payload of "traffic-stats" (the last sample) and the reply of
// get_traffic_stats (the totals): {"upload": up, "download": down}.
struct TrafficStats {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  bool operator==(const TrafficStats&) const = default;
};
json::Ordered to_json(const TrafficStats& stats);
TrafficStats traffic_stats(const core::TrafficPair& pair);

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
Reply get_connection_state(const json::Ordered& args, shell::AppHandle& app);
// The traffic totals since the last connect, switch or reload.
Reply get_traffic_stats(const json::Ordered& args, shell::AppHandle& app);
// The ports of the last connect (1080, 1081, 9090 before the first).
Reply get_active_ports(const json::Ordered& args, shell::AppHandle& app);

}  // namespace zentor::commands
