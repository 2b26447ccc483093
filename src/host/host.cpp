/*
 * Delivers an event to the front end first and then to the native listeners registered under its
 * name, kept in a multimap behind one mutex.
 */
#include "host/host.hpp"

#include <vector>

#include "utils/paths.hpp"

namespace zentor::host {

void Host::emit(std::string_view event, const nlohmann::json& payload) {
  try {
    deliver(event, payload);
  } catch (...) {
    // A failed delivery to the front end never changes an operation's outcome.
  }
  // The matching listeners are copied out as shared pointers and called after the lock is
  // released, so a listener may itself call emit or listen without deadlocking.
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    auto [first, last] = listeners_.equal_range(event);
    for (auto it = first; it != last; ++it) targets.push_back(it->second);
  }
  if (targets.empty()) return;
  std::string text = payload.dump();
  for (auto& listener : targets) (*listener)(text);
}

void Host::listen(std::string event, Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace(std::move(event), std::make_shared<Listener>(std::move(listener)));
}

std::expected<std::filesystem::path, std::string> Host::app_data_dir() const { return paths::resolve_data_dir(); }

std::filesystem::path Host::resource_dir() const { return paths::executable_dir(); }

}  // namespace zentor::host
