// The native listener that keeps the upstream monitor in step with the
// connection state.
#pragma once

#include <atomic>
#include <string>

#include "core/services.hpp"
#include "shell/app_handle.hpp"

namespace zentor::shell {

// The listener of "connection-state-changed". The payload is the JSON text of
// the state; leading and trailing double quotes are stripped. "Connected"
// resets the monitor (Services::upstream_reset) with grace exactly when the
// previous Connected had not been ended by "Disconnected" or "Error" (a switch
// or a reload), then remembers Connected; "Disconnected" and "Error" reset
// without grace and forget it; anything else is ignored. Runs on the emitting
// thread.
class ConnectionStateListener {
 public:
  ConnectionStateListener(AppHandle& app, core::Services& services) : app_(app), services_(services) {}
  void operator()(const std::string& payload_json);

 private:
  AppHandle& app_;
  core::Services& services_;
  std::atomic<bool> was_connected_{false};
};

// Registers a ConnectionStateListener on the handle (the setup hook's last step).
void register_connection_state_listener(AppHandle& app, core::Services& services);

}  // namespace zentor::shell
