/*
 * Turns timestamped success and failure hints into one up/down flag. Hints are queued under a
 * mutex, pruned to the window and counted; reaching a threshold flips the flag and raises the
 * generation number. Going down also starts a background watcher tied to that generation, so a
 * later flip or reset makes it obsolete. Changes are announced only after the lock is released.
 */
#include "core/upstream_monitor.hpp"

#include <mutex>
#include <optional>

#include "utils/clock.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace zentor::core::upstream_monitor {
namespace {

constexpr std::string_view kTarget = "zentor_lib::core::upstream_monitor";

struct State {
  std::deque<TimePoint> failures;   // oldest first
  std::deque<TimePoint> successes;  // oldest first; only kept while down
  // Before this point failure hints are dropped; the first one at or after it clears the field.
  std::optional<TimePoint> grace_deadline;
  // Raised by each flip and each reset, so a watcher can tell whether the down period it was
  // started for is still the current one.
  std::uint64_t generation = 0;
  bool down = false;
};

std::mutex STATE_MUTEX;
State STATE;

// Age measured with a saturating difference: a point in the future is age 0.
bool within_window(TimePoint point, TimePoint now) { return point >= now || now - point <= kWindow; }

// Stopping at the first recent entry is enough only because entries are appended in time order.
void prune(std::deque<TimePoint>& queue, TimePoint now) {
  while (!queue.empty() && !within_window(queue.front(), now)) queue.pop_front();
}

}  // namespace

bool no_recent_failures(const std::deque<TimePoint>& failures, TimePoint now) {
  for (auto point : failures) {
    if (within_window(point, now)) return false;
  }
  return true;
}

void emit_status(host::Host& app, bool down) {
  const char* word = down ? "down" : "ok";
  app.emit("upstream-status-changed", word);
  log::info(kTarget, "[upstream-monitor] status -> {}", word);
}

void note_outbound_failure(host::Host& app) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(STATE_MUTEX);
    auto now = clock().now();
    if (STATE.grace_deadline && now < *STATE.grace_deadline) return;
    STATE.grace_deadline.reset();
    prune(STATE.failures, now);
    STATE.failures.push_back(now);
    // The hint was still queued above, because the watcher recovers only once this queue holds
    // nothing recent.
    if (STATE.down) {
      STATE.successes.clear();
      return;
    }
    // With hints at 0, 12 and 29 seconds the third one flips the flag; at 0, 12 and 31 the first
    // has been pruned and only two count.
    if (STATE.failures.size() < kFailuresForDown) return;
    STATE.down = true;
    STATE.successes.clear();
    generation = ++STATE.generation;
  }
  emit_status(app, true);
  spawn_recovery_watcher(app, generation);
}

void note_outbound_success(host::Host& app) {
  {
    std::lock_guard lock(STATE_MUTEX);
    if (!STATE.down) return;
    auto now = clock().now();
    prune(STATE.successes, now);
    STATE.successes.push_back(now);
    if (STATE.successes.size() < kSuccessesForOk) return;
    STATE.down = false;
    STATE.failures.clear();
    STATE.successes.clear();
    ++STATE.generation;
  }
  emit_status(app, false);
}

void reset(host::Host& app, bool grace) {
  {
    std::lock_guard lock(STATE_MUTEX);
    STATE.failures.clear();
    STATE.successes.clear();
    ++STATE.generation;
    if (grace) {
      STATE.grace_deadline = clock().now() + kGrace;
    } else {
      STATE.grace_deadline.reset();
    }
    // Already ok: the hints are forgotten and the generation is new, but there is no change to
    // announce.
    if (!STATE.down) return;
    STATE.down = false;
  }
  emit_status(app, false);
}

void spawn_recovery_watcher(host::Host& app, std::uint64_t generation) {
  host::Host* handle = &app;
  runtime::spawn([handle, generation] {
    for (;;) {
      clock().sleep_for(kWatcherPeriod);
      {
        std::lock_guard lock(STATE_MUTEX);
        if (STATE.generation != generation || !STATE.down) return;
        auto now = clock().now();
        prune(STATE.failures, now);
        // Leaving the scope releases the lock before the next sleep.
        if (!no_recent_failures(STATE.failures, now)) continue;
        STATE.down = false;
        STATE.failures.clear();
        STATE.successes.clear();
        ++STATE.generation;
      }
      emit_status(*handle, false);
      return;
    }
  });
}

bool is_down() {
  std::lock_guard lock(STATE_MUTEX);
  return STATE.down;
}

}  // namespace zentor::core::upstream_monitor
