// The program's services: the engine supervisor, the connection, the system
// proxy setting, the activity log and the statistics, and the hooks tests
// replace. The start-up builds one (app::build_services) and hands it to the
// shells, the setup hook and every command; nothing looks it up by type.
//
// The members lock for themselves; every one may be used from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/connection.hpp"
#include "core/logs.hpp"
#include "core/sidecar.hpp"
#include "core/stats.hpp"
#include "host/host.hpp"
#include "proxy/macos.hpp"
#include "proxy/state.hpp"
#include "server/ping.hpp"
#include "subscription/fetcher.hpp"
#include "utils/clock.hpp"
#include "utils/process.hpp"

namespace zentor::core {

// The error of a command or flow that needs the activity log or the statistics
// before the setup hook opened them (a programming error).
inline constexpr std::string_view kActivityClosed = "the activity log is not open";

// Where the diagnostics report asks which address its traffic leaves from.
struct EchoService {
  std::string connect_host;
  std::string ip_url;
};

// The seams to the outside world, which tests fill with their fakes. A null
// or empty member stands for the real one; the services' own copy always has
// a clock, a runner and a networksetup runner (the real ones when none was
// given; networksetup then runs through the seams' runner).
struct Seams {
  Clock* clock = nullptr;                                           // every bounded wait
  process::Runner* runner = nullptr;                                // child processes
  proxy::macos::ToolRunner* tools = nullptr;                        // networksetup
  std::shared_ptr<const server::ping::Network> network;             // the ping's names and sockets
  std::shared_ptr<const subscription::FetchNetwork> fetch_network;  // the feed fetcher's names
  std::string url_test_target;                                      // the URL test's page
  std::optional<std::string> update_site;                           // the update check's web site
  std::optional<EchoService> echo_service;                          // the diagnostics' echo service
};

class Services {
 public:
  // An engine lost while it ran ends the connection at once (connection_lost),
  // unless `supervisor` brings an engine_lost of its own. The host must outlive
  // the services, and the fakes of `seams` must too.
  explicit Services(host::Host& host, Seams seams = {}, SidecarManager::Options supervisor = {});
  // The program's services live until the process ends; tests end theirs. A
  // traffic poller still sleeping then ends at its next tick without touching
  // them.
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Reads the activity log and then the statistics from the data folder (each
  // never fails) unless they are open already; the setup hook's step.
  void open_activity(const host::Host& host);

 private:
  // The networksetup runner over the seams' runner when the seams bring none.
  std::unique_ptr<proxy::macos::ToolRunner> own_tools_;

 public:
  const Seams seams;
  SidecarManager supervisor;
  ConnectionManager connection;
  // Set for the whole run of a connect; a second connect meanwhile is refused.
  std::atomic<bool> connect_running{false};
  proxy::ProxyState proxy;
  // Null until open_activity.
  std::unique_ptr<LogManager> activity;
  std::unique_ptr<StatsManager> statistics;
  // What the listener of "connection-state-changed" calls to restart the
  // upstream monitor's watch (upstream_monitor::reset unless a test replaced it).
  std::function<void(host::Host& host, bool grace)> upstream_reset;
};

}  // namespace zentor::core
