// The clock seam: every bounded wait of the program sleeps through it, so tests
// can run a nine-second wait in microseconds with a fake.
#pragma once

#include <chrono>

namespace zentor {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual void sleep_for(std::chrono::steady_clock::duration d) = 0;
};

// The process clock: the real one unless a test installed another.
Clock& clock();
// Installs a clock (nullptr restores the real one). The caller keeps ownership
// and must keep it alive while installed.
void set_clock(Clock* replacement);

}  // namespace zentor
