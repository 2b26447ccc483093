/*
 * Turns connection state events into resets of the upstream monitor, with one atomic flag
 * remembering whether Connected still holds.
 */
#include "shell/connection_listener.hpp"

#include <memory>

namespace zentor::shell {

void ConnectionStateListener::operator()(const std::string& payload_json) {
  auto first = payload_json.find_first_not_of('"');
  auto last = payload_json.find_last_not_of('"');
  // An empty payload, or one of quotes alone, becomes an empty state and matches no branch.
  std::string state = first == std::string::npos ? std::string() : payload_json.substr(first, last - first + 1);
  if (state == "Connected") {
    // The flag is read and set in one step so two emitters cannot both see "off".
    bool grace = was_connected_.exchange(true);
    if (services_.upstream_reset) services_.upstream_reset(app_, grace);
  } else if (state == "Disconnected" || state == "Error") {
    was_connected_.exchange(false);
    if (services_.upstream_reset) services_.upstream_reset(app_, false);
  }
}

void register_connection_state_listener(AppHandle& app, core::Services& services) {
  // The atomic member makes the listener uncopyable, so the copyable handler shares ownership of
  // it.
  auto listener = std::make_shared<ConnectionStateListener>(app, services);
  app.listen("connection-state-changed", [listener](const std::string& payload) { (*listener)(payload); });
}

}  // namespace zentor::shell
