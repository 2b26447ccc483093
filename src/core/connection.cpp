/*
 * Keeps the current connection's status and byte counts for the connect, switch, reload and
 * disconnect flows, and shapes them as JSON. The flows write state, server and start time in
 * separate calls, so a reader may briefly see Connected without a start time. Poller samples enter
 * through update_traffic and go out through traffic_stats and to_json.
 */
#include "core/connection.hpp"

namespace zentor::core {

std::string_view ConnectionState::event_word() const {
  switch (kind_) {
    case Kind::Disconnected: return "Disconnected";
    case Kind::Connecting: return "Connecting";
    case Kind::Connected: return "Connected";
    case Kind::Disconnecting: return "Disconnecting";
    case Kind::Error: return "Error";
  }
  // Reached only if kind_ holds a value outside the enum; without it the function would end with
  // no return value.
  return "Error";
}

json::Ordered to_json(const ConnectionState& state) {
  if (state.kind() == ConnectionState::Kind::Error) {
    json::Ordered out = json::Ordered::object();
    out["Error"] = state.message();
    return out;
  }
  return json::Ordered(std::string(state.event_word()));
}

ConnectionState ConnectionManager::get_state() const {
  std::lock_guard lock(mutex_);
  return record_.state;
}

void ConnectionManager::set_state(ConnectionState state) {
  std::lock_guard lock(mutex_);
  record_.state = std::move(state);
}

bool ConnectionManager::set_state_if_up(ConnectionState state) {
  std::lock_guard lock(mutex_);
  auto kind = record_.state.kind();
  // Test and write share one lock; with get_state then set_state, a disconnect landing between
  // them would be overwritten.
  if (kind != ConnectionState::Kind::Connected && kind != ConnectionState::Kind::Connecting) return false;
  record_.state = std::move(state);
  return true;
}

std::optional<server::Server> ConnectionManager::get_active_server() const {
  std::lock_guard lock(mutex_);
  return record_.active_server;
}

void ConnectionManager::set_active_server(std::optional<server::Server> server) {
  std::lock_guard lock(mutex_);
  record_.active_server = std::move(server);
}

std::optional<std::string> ConnectionManager::get_started_at() const {
  std::lock_guard lock(mutex_);
  return record_.started_at;
}

// disconnect records a session only while this is set, then clears it, so a repeated disconnect
// records nothing.
void ConnectionManager::set_started_at(std::optional<std::string> started_at) {
  std::lock_guard lock(mutex_);
  record_.started_at = std::move(started_at);
}

void ConnectionManager::update_traffic(std::uint64_t up, std::uint64_t down) {
  std::lock_guard lock(mutex_);
  // Samples (10, 4) then (3, 1) leave speed (3, 1) and totals (13, 5).
  record_.speed = {up, down};
  record_.traffic.up += up;  // unsigned: wraps at 2^64
  record_.traffic.down += down;
}

TrafficPair ConnectionManager::get_speed() const {
  std::lock_guard lock(mutex_);
  return record_.speed;
}

TrafficPair ConnectionManager::get_traffic() const {
  std::lock_guard lock(mutex_);
  return record_.traffic;
}

// disconnect reads the totals before this call, or the session would be recorded with zeros.
void ConnectionManager::reset_traffic() {
  std::lock_guard lock(mutex_);
  record_.speed = {};
  record_.traffic = {};
}

json::Ordered to_json(const TrafficStats& stats) {
  json::Ordered out = json::Ordered::object();
  out["upload"] = stats.upload;
  out["download"] = stats.download;
  return out;
}

TrafficStats traffic_stats(const TrafficPair& pair) { return {pair.up, pair.down}; }

}  // namespace zentor::core
