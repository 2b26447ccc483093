// Test support: a private HOME per test, waiting on conditions, a fake clock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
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
bool wait_for(const std::function<bool()>& predicate,
              std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A clock whose sleeps return at once and advance its own time. Installed for
// the life of the object.
class FakeClock final : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void sleep_for(std::chrono::steady_clock::duration d) override;
  void advance(std::chrono::steady_clock::duration d);
  // Total time slept through this clock.
  std::chrono::steady_clock::duration slept() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::duration slept_{};
};

}  // namespace zentor::testing
