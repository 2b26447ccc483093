// Test support: seams that a test can point at its fakes for a while.
#pragma once

#include <atomic>
#include <utility>

#include "utils/clock.hpp"
#include "utils/process.hpp"

namespace zentor::testing {

// A clock and a runner that pass every call on to another: what a fixture
// hands to the services or supervisor it builds, which keep their seams for
// life, when a test scripts only a part of the run with its fakes (Swap).
// They answer as the real ones until pointed elsewhere.
class SwitchedClock final : public Clock {
 public:
  std::atomic<Clock*> to{&real_clock()};
  std::chrono::steady_clock::time_point now() const override { return to.load()->now(); }
  std::chrono::system_clock::time_point wall_now() const override { return to.load()->wall_now(); }
  void sleep_for(std::chrono::steady_clock::duration d) override { to.load()->sleep_for(d); }
  bool wait_until_done(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       std::chrono::steady_clock::duration timeout, const std::function<bool()>& done) override {
    return to.load()->wait_until_done(lock, cv, timeout, done);
  }
};

class SwitchedRunner final : public process::Runner {
 public:
  std::atomic<process::Runner*> to{&process::real_runner()};
  std::expected<process::Output, std::string> output(const process::Command& command) override {
    return to.load()->output(command);
  }
  std::expected<std::uint32_t, std::string> spawn(const process::Command& command,
                                                  process::EventHandler on_event) override {
    return to.load()->spawn(command, std::move(on_event));
  }
  bool signal(std::uint32_t pid, int sig) override { return to.load()->signal(pid, sig); }
};

// Points a switched seam at a fake for the life of the object.
template <typename Switched, typename Seam>
class Swap {
 public:
  Swap(Switched& switched, Seam& fake) : switched_(switched), earlier_(switched.to.exchange(&fake)) {}
  ~Swap() { switched_.to = earlier_; }
  Swap(const Swap&) = delete;
  Swap& operator=(const Swap&) = delete;

 private:
  Switched& switched_;
  Seam* earlier_;
};

}  // namespace zentor::testing
