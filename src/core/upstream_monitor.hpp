// Upstream health: whether connections through the proxy server work, judged
// from hints that the engine's error-output lines give (see engine_log.hpp).
//
// One process-wide state behind one mutex. Three failure hints within 30
// seconds make the upstream "down"; while down, five success hints within 30
// seconds, a reset, or a recovery watcher that finds no failure in the last 30
// seconds make it "ok" again. Every change of the flag is announced with the
// event "upstream-status-changed" (payload "down" or "ok"), always after the
// mutex was released. Time comes from zentor::clock(): the windows, the grace
// period and the watcher's period are all measured and slept through it.
//
// All functions may be called from any thread. The host given must live for
// the whole process (a recovery watcher keeps using it after the call returns).
// Log target: "zentor_lib::core::upstream_monitor".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "host/host.hpp"

namespace zentor::core::upstream_monitor {

using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kWindow{30};
inline constexpr std::size_t kFailuresForDown = 3;
inline constexpr std::size_t kSuccessesForOk = 5;
inline constexpr std::chrono::seconds kGrace{5};
inline constexpr std::chrono::seconds kWatcherPeriod{5};

// A failure hint: dropped inside a grace period; otherwise counted, and the
// third within the window turns the upstream down (event "down", a recovery
// watcher starts). While down it breaks a streak of successes.
void note_outbound_failure(host::Host& app);

// A success hint: counted only while down; the fifth within the window turns
// the upstream ok (event "ok").
void note_outbound_success(host::Host& app);

// Forgets every hint and starts a new generation (older watchers end at their
// next wake). With grace, failure hints of the next 5 seconds are dropped.
// When the upstream was down it becomes ok with the event "ok"; otherwise no
// event.
void reset(host::Host& app, bool grace);

// Emits "upstream-status-changed" with "down" or "ok" and logs
// "[upstream-monitor] status -> {word}" at INFO.
void emit_status(host::Host& app, bool down);

// True when no time point of the queue is within the window of `now`
// (a point in the future counts as age 0).
bool no_recent_failures(const std::deque<TimePoint>& failures, TimePoint now);

// Starts the recovery watcher for that generation on the asynchronous runtime:
// it wakes every 5 seconds and ends at the first wake that finds a newer
// generation or the upstream ok; a wake that finds no failure within the window
// turns the upstream ok (event "ok"). Nobody joins it.
void spawn_recovery_watcher(host::Host& app, std::uint64_t generation);

// Whether the upstream is considered down now (for readers such as diagnostics).
bool is_down();

}  // namespace zentor::core::upstream_monitor
