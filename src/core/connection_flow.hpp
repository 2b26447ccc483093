// Connect, disconnect, switch server and reload: the flows that drive the
// connection from a stored server to a running engine with the system proxy
// pointed at it, and back.
//
// Each blocks its thread (a runtime task) while it waits for the engine, the
// tools and the files. They work on the services' connection, supervisor,
// system proxy, activity log and statistics; the activity log must be open
// (Services::open_activity). Every state change is announced with
// "connection-state-changed". Log target "zentor_lib::commands::connection_unix".
//
// Outcomes:
// - connect: nothing, or the error text. Once the state became Connecting,
//   every failure ends in Error with the text, no active server and the event
//   "Error"; nothing it started is left running. A connect while an engine runs
//   first takes that connection down the disconnect road. A connect while
//   another connect runs fails at once with "Failed to start sing-box: sing-box
//   sidecar is already running" and changes no state, event, activity entry or
//   engine.
// - disconnect: always ends Disconnected.
// - switch_server / reload_config: nothing, or the error text; they need state
//   Connected ("Not connected") and keep the engine, the ports, the system proxy,
//   the start time and the traffic poller. A configuration the engine refuses
//   leaves the old one running and the state Connected.
#pragma once

#include <expected>
#include <string>

#include "host/host.hpp"

namespace zentor::core {

class Services;

std::expected<void, std::string> connect(host::Host& host, Services& services, const std::string& server_id);
std::expected<void, std::string> disconnect(host::Host& host, Services& services);
std::expected<void, std::string> switch_server(host::Host& host, Services& services, const std::string& server_id);
std::expected<void, std::string> reload_config(host::Host& host, Services& services);

// The engine was lost while Connected or Connecting (its watcher saw it end, or
// the traffic poller gave up): releases the system proxy, then sets the state
// to Error "sing-box process died", clears the active server and emits
// "connection-state-changed" "Error". Only the first caller of a connection
// does this; a later one, or a call in any other state, changes nothing and
// returns false.
bool connection_lost(host::Host& host, Services& services);

}  // namespace zentor::core
