#include "core/services.hpp"

#include "core/connection_flow.hpp"
#include "core/traffic.hpp"
#include "core/upstream_monitor.hpp"

namespace zentor::core {
namespace {

SidecarManager::Options with_connection_loss(host::Host& host, Services& services,
                                             SidecarManager::Options options) {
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

}  // namespace

Services::Services(host::Host& host, Seams seams_in, SidecarManager::Options supervisor_options)
    : seams(std::move(seams_in)),
      supervisor(with_connection_loss(host, *this, std::move(supervisor_options))),
      upstream_reset(upstream_monitor::reset) {}

Services::~Services() { traffic::supersede_pollers(); }

void Services::open_activity(const host::Host& host) {
  if (!activity) activity = std::make_unique<LogManager>(host);
  if (!statistics) statistics = std::make_unique<StatsManager>(host);
}

}  // namespace zentor::core
