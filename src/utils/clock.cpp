/*
 * Routes time through one atomic pointer that starts at the static real clock; set_clock swaps it
 * and turns null back into that clock, so clock() has an object to return.
 */
#include "utils/clock.hpp"

#include <atomic>
#include <thread>

namespace zentor {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::steady_clock::duration d) override { std::this_thread::sleep_for(d); }
  bool wait_until_done(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       std::chrono::steady_clock::duration timeout, const std::function<bool()>& done) override {
    // Tests done before waiting, so a condition that already holds returns true even with a zero
    // timeout.
    return cv.wait_for(lock, timeout, done);
  }
};

SystemClock g_system;
std::atomic<Clock*> g_clock{&g_system};

}  // namespace

Clock& real_clock() { return g_system; }

Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

void set_clock(Clock* replacement) {
  // Pairs with the acquire load in clock().
  g_clock.store(replacement != nullptr ? replacement : &g_system, std::memory_order_release);
}

}  // namespace zentor
