// The clock seam: every bounded wait of the program sleeps (or waits for an
// event) through it, so tests can run a nine-second wait in microseconds with a
// fake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace zentor {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual void sleep_for(std::chrono::steady_clock::duration d) = 0;
  // Waits until `done` holds or `timeout` has passed on this clock, whichever
  // comes first, and returns `done`'s last value. `lock` holds the mutex that
  // guards what `done` reads (it is held whenever `done` runs and released while
  // waiting); whoever changes that state notifies `cv`.
  virtual bool wait_until_done(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                               std::chrono::steady_clock::duration timeout, const std::function<bool()>& done) = 0;
};

// The machine's clock.
Clock& real_clock();

// The process clock: the real one unless a test installed another.
Clock& clock();
// Installs a clock (nullptr restores the real one). The caller keeps ownership
// and must keep it alive while installed.
void set_clock(Clock* replacement);

}  // namespace zentor
