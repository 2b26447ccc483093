// Connect, disconnect, switch server and reload: the command bodies that drive
// the connection from a stored server to a running engine with the system
// proxy pointed at it, and back.
//
// Each runs as a task of the asynchronous runtime and blocks its worker while it
// waits for the engine, the tools and the files. They find the shared states
// (connection, engine supervisor, system proxy, activity log, statistics)
// through the application handle, which must hold all five. Every state change
// is announced with "connection-state-changed". Log target
// "zentor_lib::commands::connection_unix".
//
// Outcomes:
// - connect: null, or the error text. Once the state became Connecting, every
//   failure ends in Error with the text, no active server and the event
//   "Error"; nothing it started is left running. A connect while an engine runs
//   first takes that connection down the disconnect road. A connect while
//   another connect runs fails at once with "Failed to start sing-box: sing-box
//   sidecar is already running" and changes no state, event, activity entry or
//   engine.
// - disconnect: null; always ends Disconnected.
// - switch_server / reload_config: null, or the error text; they need state
//   Connected ("Not connected") and keep the engine, the ports, the system proxy,
//   the start time and the traffic poller. A configuration the engine refuses
//   leaves the old one running and the state Connected.
#pragma once

#include <expected>
#include <string>

#include "commands/router.hpp"
#include "shell/app_handle.hpp"

namespace zentor::commands {

std::expected<void, std::string> connect(shell::AppHandle& app, const std::string& server_id);
std::expected<void, std::string> disconnect(shell::AppHandle& app);
std::expected<void, std::string> switch_server(shell::AppHandle& app, const std::string& server_id);
std::expected<void, std::string> reload_config(shell::AppHandle& app);

// The engine was lost while Connected or Connecting (its watcher saw it end, or
// the traffic poller gave up): releases the system proxy, then sets the state
// to Error "sing-box process died", clears the active server and emits
// "connection-state-changed" "Error". Only the first caller of a connection
// does this; a later one, or a call in any other state, changes nothing and
// returns false.
bool connection_lost(host::Host& app);

// Router handlers (Task): connect {serverId}, disconnect, switch_server
// {serverId}, reload_config; each replies null or the error text.
Reply connect_command(const json::Ordered& args, shell::AppHandle& app);
Reply disconnect_command(const json::Ordered& args, shell::AppHandle& app);
Reply switch_server_command(const json::Ordered& args, shell::AppHandle& app);
Reply reload_config_command(const json::Ordered& args, shell::AppHandle& app);

}  // namespace zentor::commands
