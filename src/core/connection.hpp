// The connection as the program knows it: the state, the server in use, when it
// became connected, the last traffic sample and the traffic totals.
//
// One ConnectionManager holds one record behind one mutex. It only stores:
// whoever changes the state announces it with "connection-state-changed"
// (payload ConnectionState::event_word()). Each operation takes the mutex for
// its own duration and returns copies; a sequence of operations is not atomic.
// No other lock is taken while it is held, and it is never held across a wait.
// All members may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/server.hpp"
#include "utils/json.hpp"

namespace zentor::core {

class ConnectionState {
 public:
  enum class Kind { Disconnected, Connecting, Connected, Disconnecting, Error };

  ConnectionState() = default;
  static ConnectionState disconnected() { return ConnectionState(Kind::Disconnected); }
  static ConnectionState connecting() { return ConnectionState(Kind::Connecting); }
  static ConnectionState connected() { return ConnectionState(Kind::Connected); }
  static ConnectionState disconnecting() { return ConnectionState(Kind::Disconnecting); }
  static ConnectionState error(std::string message) { return ConnectionState(Kind::Error, std::move(message)); }

  Kind kind() const { return kind_; }
  // The text of an Error state; empty for the others.
  const std::string& message() const { return message_; }
  // "Disconnected", "Connecting", "Connected", "Disconnecting" or "Error": the
  // payload of "connection-state-changed" (never the Error text).
  std::string_view event_word() const;

  bool operator==(const ConnectionState&) const = default;

 private:
  explicit ConnectionState(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}
  Kind kind_ = Kind::Disconnected;
  std::string message_;
};

// The reply form: the bare word for the first four, {"Error": text} for Error.
json::Ordered to_json(const ConnectionState& state);

// Two unsigned 64-bit byte counts; totals add with wrap-around at 2^64.
struct TrafficPair {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool operator==(const TrafficPair&) const = default;
};

// The payload of "traffic-stats" (the last sample) and the reply of
// get_traffic_stats (the totals): {"upload": up, "download": down}.
struct TrafficStats {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  bool operator==(const TrafficStats&) const = default;
};
json::Ordered to_json(const TrafficStats& stats);
TrafficStats traffic_stats(const TrafficPair& pair);

struct ConnectionStateInternal {
  ConnectionState state;                        // Disconnected
  std::optional<server::Server> active_server;  // a full copy of the server in use
  std::optional<std::string> started_at;        // RFC 3339 UTC, set when connect reached Connected
  TrafficPair speed;                            // the last sample, bytes per second
  TrafficPair traffic;                          // the sum of the samples since the last reset
};

class ConnectionManager {
 public:
  ConnectionState get_state() const;
  void set_state(ConnectionState state);
  // Sets the state only while it is Connected or Connecting, in one step; true
  // when it did. For the two that notice a lost engine (its watcher and the
  // traffic poller): the first one ends the connection, the other finds it ended.
  bool set_state_if_up(ConnectionState state);

  std::optional<server::Server> get_active_server() const;
  void set_active_server(std::optional<server::Server> server);  // none clears it

  std::optional<std::string> get_started_at() const;
  void set_started_at(std::optional<std::string> started_at);  // none clears it

  // speed := (up, down); each total += its value.
  void update_traffic(std::uint64_t up, std::uint64_t down);
  TrafficPair get_speed() const;
  TrafficPair get_traffic() const;
  // All four counts to zero.
  void reset_traffic();

 private:
  mutable std::mutex mutex_;
  ConnectionStateInternal record_;
};

}  // namespace zentor::core
