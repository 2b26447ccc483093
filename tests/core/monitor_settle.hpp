// Ends the upstream monitor's background watchers between tests: a reset makes
// every watcher stale, and the fake clock is stepped until the runtime has no
// task left, so no watcher outlives the test's clock or handle.
#pragma once

#include <atomic>
#include <thread>

#include "core/upstream_monitor.hpp"
#include "support/sandbox.hpp"
#include "utils/runtime.hpp"

namespace zentor::testing {

inline void settle_upstream_monitor(host::Host& app, FakeClock& clock) {
  core::upstream_monitor::reset(app, false);
  std::atomic<bool> idle{false};
  std::thread waiter([&] {
    runtime::wait_idle();
    idle = true;
  });
  while (!idle) {
    clock.advance(core::upstream_monitor::kWatcherPeriod);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waiter.join();
}

}  // namespace zentor::testing
