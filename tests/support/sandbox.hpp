// Test support: a private HOME per test, waiting on conditions, a fake clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "utils/clock.hpp"

namespace zentor::testing {

// The build folder, where the program, zentor-headless and the stand-ins live.
std::filesystem::path bin_dir();
std::filesystem::path source_dir();

// A fresh temporary folder used as HOME (and XDG_DATA_HOME unset) while alive;
// the earlier environment is restored and the folder removed afterwards.
class SandboxHome {
 public:
  SandboxHome();
  ~SandboxHome();
  SandboxHome(const SandboxHome&) = delete;
  SandboxHome& operator=(const SandboxHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  // $HOME/.local/share/com.zentor.app (not created).
  std::filesystem::path data_dir() const;

 private:
  std::filesystem::path home_;
  std::string old_home_;
  bool had_home_ = false;
  std::string old_xdg_;
  bool had_xdg_ = false;
};

// Gtest fixture giving every test its own sandbox HOME.
class SandboxTest : public ::testing::Test {
 protected:
  SandboxHome sandbox_;
};

// Polls the predicate every few milliseconds until it holds or the deadline
// passes; returns its last value. Use instead of sleeps.
bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The id of a process that has just ended and been reaped: as the process of a
// save killed long ago looks to the program.
int ended_process_id();

// A fake clock, installed for the life of the object. Its time moves only
// through advance() and, in the default mode, through sleeps.
//
// Sleeps::Advance: a sleep returns at once and advances the clock by its length
// (a nine-second wait finishes in microseconds).
// Sleeps::Block: a sleep blocks until advance() has moved the clock past its
// wake time, so a test can step a background task (a watcher that sleeps in a
// loop) one period at a time; sleepers() says how many are waiting. Destroying
// the clock releases every blocked sleeper first.
//
// wait_until_done returns at once when its condition holds. Otherwise, in the
// Advance mode, the condition is taken as never coming in time: the clock moves
// by the whole time-out (counted as slept) and the condition is tested once
// more. In the Block mode the waiter counts as a sleeper until the condition
// holds or advance() passes its time-out; the time the clock moved meanwhile
// counts as slept.
class FakeClock final : public Clock {
 public:
  enum class Sleeps { Advance, Block };

  explicit FakeClock(Sleeps sleeps = Sleeps::Advance);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void sleep_for(std::chrono::steady_clock::duration d) override;
  bool wait_until_done(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       std::chrono::steady_clock::duration timeout, const std::function<bool()>& done) override;
  void advance(std::chrono::steady_clock::duration d);
  // Total time slept through this clock.
  std::chrono::steady_clock::duration slept() const;
  // Sleeps::Block: threads inside sleep_for whose wake time has not come yet.
  std::size_t sleepers() const;

 private:
  const Sleeps mode_;
  mutable std::mutex mutex_;
  std::condition_variable woken_;
  std::chrono::steady_clock::time_point now_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::duration slept_{};
  std::multiset<std::chrono::steady_clock::time_point> wake_times_;
  std::size_t inside_ = 0;
  bool closing_ = false;
};

}  // namespace zentor::testing
