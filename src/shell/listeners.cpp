/*
 * Connects application events to shared services. State-change events reach a listener, which
 * works out whether the upstream monitor is to be reset with grace and calls whatever function is
 * installed in the reset slot. The application handle and that slot are process-wide; the first is
 * atomic, the second guarded by a mutex.
 */
#include "shell/listeners.hpp"

#include <memory>
#include <mutex>

#include "core/logs.hpp"
#include "core/stats.hpp"

namespace zentor::shell {
namespace {

std::atomic<AppHandle*> g_app_handle{nullptr};

std::mutex& reset_mutex() {
  // Allocated and never deleted, so that threads still running at exit don't meet a destroyed
  // mutex. The slot below follows the same rule.
  static std::mutex* m = new std::mutex();
  return *m;
}
UpstreamReset& reset_slot() {
  static UpstreamReset* slot = new UpstreamReset();
  return *slot;
}

void call_upstream_reset(AppHandle& app, bool grace) {
  UpstreamReset reset;
  {
    std::lock_guard lock(reset_mutex());
    // Works on a copy, so replacing the slot during the call doesn't destroy the function being
    // run.
    reset = reset_slot();
  }
  // Called outside the seam's mutex: the monitor takes its own lock.
  if (reset) reset(app, grace);
}

}  // namespace

void store_app_handle(AppHandle& app) {
  AppHandle* expected = nullptr;
  // Succeeds only while the pointer is null, so the first store wins.
  g_app_handle.compare_exchange_strong(expected, &app);
}

AppHandle* stored_app_handle() { return g_app_handle.load(); }

void register_activity_states(AppHandle& app) {
  auto logs = std::make_shared<core::LogState>(app);
  auto stats = std::make_shared<core::StatsState>(app);
  app.manage(std::move(logs));
  app.manage(std::move(stats));
}

void set_upstream_reset(UpstreamReset reset) {
  std::lock_guard lock(reset_mutex());
  reset_slot() = std::move(reset);
}

void ConnectionStateListener::operator()(const std::string& payload_json) {
  auto first = payload_json.find_first_not_of('"');
  auto last = payload_json.find_last_not_of('"');
  // The text "Connected" in quotes gives the bare word; a payload of nothing but quotes gives an
  // empty state, which matches no branch.
  std::string state = first == std::string::npos ? std::string() : payload_json.substr(first, last - first + 1);
  if (state == "Connected") {
    // The flag is read and set in one step so two emitters cannot both see "off".
    bool grace = was_connected_.exchange(true);
    call_upstream_reset(app_, grace);
  } else if (state == "Disconnected" || state == "Error") {
    was_connected_.exchange(false);
    call_upstream_reset(app_, false);
  }
}

void register_connection_state_listener(AppHandle& app) {
  auto listener = std::make_shared<ConnectionStateListener>(app);
  // The lambda shares ownership, so the remembered flag lives as long as the registration.
  app.listen("connection-state-changed", [listener](const std::string& payload) { (*listener)(payload); });
}

}  // namespace zentor::shell
