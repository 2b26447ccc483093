#include "core/services.hpp"

#include "core/connection_flow.hpp"
#include "core/traffic.hpp"
#include "core/upstream_monitor.hpp"
#include "proxy/tool_runner.hpp"

namespace zentor::core {
namespace {

SidecarManager::Options with_connection_loss(host::Host& host, Services& services, SidecarManager::Options options) {
  if (!options.engine_lost) {
    options.engine_lost = [&host, &services](host::Host&) {
      if (connection_lost(host, services)) return;
      // A connection that already ended in Error was told so once.
      if (services.connection.get_state().kind() == ConnectionState::Kind::Error) return;
      host.emit("connection-state-changed", "Error");
    };
  }
  return options;
}

// The seams with the real clock, runner and networksetup runner where none was
// given, so that every holder of the services may use them as they are.
Seams with_real_ones(Seams seams, std::unique_ptr<proxy::macos::ToolRunner>& own_tools) {
  if (seams.clock == nullptr) seams.clock = &real_clock();
  if (seams.runner == nullptr) seams.runner = &process::real_runner();
  if (seams.tools == nullptr) {
    own_tools = std::make_unique<proxy::macos::ProcessToolRunner>(*seams.runner);
    seams.tools = own_tools.get();
  }
  return seams;
}

// The supervisor waits and starts its children through the services' seams
// unless its options bring their own.
SidecarManager::Options with_seams(const Seams& seams, SidecarManager::Options options) {
  if (options.clock == nullptr) options.clock = seams.clock;
  if (options.runner == nullptr) options.runner = seams.runner;
  return options;
}

}  // namespace

Services::Services(host::Host& host, Seams seams_in, SidecarManager::Options supervisor_options)
    : seams(with_real_ones(std::move(seams_in), own_tools_)),
      supervisor(with_connection_loss(host, *this, with_seams(seams, std::move(supervisor_options)))),
      upstream_reset(upstream_monitor::reset) {}

Services::~Services() { traffic::supersede_pollers(); }

void Services::open_activity(const host::Host& host) {
  if (!activity) activity = std::make_unique<LogManager>(host);
  if (!statistics) statistics = std::make_unique<StatsManager>(host);
}

}  // namespace zentor::core
