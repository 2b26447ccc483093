// The shell services of the data model: the process-wide application handle,
// the activity-log and statistics states that the setup hook registers, and
// the native listener that keeps the upstream monitor in step with the
// connection state.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "shell/app_handle.hpp"

namespace zentor::shell {

// The process-wide handle. Set at most once (by the setup hook, as its first
// step); later stores are ignored. Null until then. Any thread. The domain
// layers never look it up: they are given their host.
void store_app_handle(AppHandle& app);
AppHandle* stored_app_handle();

// Creates the activity log and then the statistics (each reads its file from
// the data folder and never fails), and registers them in that order as the
// shared states core::LogState and core::StatsState. A state type already
// registered keeps the present one.
void register_activity_states(AppHandle& app);

// The upstream monitor's reset(app, grace), reached through this seam so the
// listener does not depend on the monitor. Until one is installed the call does
// nothing. Install it once at start-up, before the listener can fire;
// installing nullptr restores the do-nothing default. Any thread.
using UpstreamReset = std::function<void(AppHandle& app, bool grace)>;
void set_upstream_reset(UpstreamReset reset);

// The listener of "connection-state-changed". The payload is the JSON text of
// the state; leading and trailing double quotes are stripped. "Connected"
// resets the monitor with grace exactly when the previous Connected had not
// been ended by "Disconnected" or "Error" (a switch or a reload), then
// remembers Connected; "Disconnected" and "Error" reset without grace and
// forget it; anything else is ignored. Runs on the emitting thread.
class ConnectionStateListener {
 public:
  explicit ConnectionStateListener(AppHandle& app) : app_(app) {}
  void operator()(const std::string& payload_json);

 private:
  AppHandle& app_;
  std::atomic<bool> was_connected_{false};
};

// Registers a ConnectionStateListener on the handle (the setup hook's last step).
void register_connection_state_listener(AppHandle& app);

}  // namespace zentor::shell
