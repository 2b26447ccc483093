#include "support/sandbox.hpp"
#include "support/test_engine.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/integrity.hpp"

namespace zentor::testing {

std::filesystem::path bin_dir() { return ZENTOR_BIN_DIR; }
std::filesystem::path source_dir() { return ZENTOR_SOURCE_DIR; }
std::filesystem::path standin_engine() { return bin_dir() / "sing-box-standin"; }
std::filesystem::path test_host() { return bin_dir() / "zentor-headless-test-feeds"; }

namespace {
[[maybe_unused]] const bool kStandinEngineInstalled = [] {
  core::use_test_engine(standin_engine());
  ::setenv("ZENTOR_TEST_ENGINE", standin_engine().c_str(), 1);
  return true;
}();
}  // namespace

SandboxHome::SandboxHome() {
  // mkdtemp replaces the X characters in place, so the string must be writable and afterwards
  // holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "zentor-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  home_ = pattern;
  // The flag tells an unset variable from one set to an empty value, so the destructor can restore
  // either state.
  if (const char* h = std::getenv("HOME")) {
    had_home_ = true;
    old_home_ = h;
  }
  if (const char* x = std::getenv("XDG_DATA_HOME")) {
    had_xdg_ = true;
    old_xdg_ = x;
  }
  ::setenv("HOME", home_.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
}

SandboxHome::~SandboxHome() {
  if (had_home_)
    ::setenv("HOME", old_home_.c_str(), 1);
  else
    ::unsetenv("HOME");
  if (had_xdg_)
    ::setenv("XDG_DATA_HOME", old_xdg_.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
  std::error_code ec;
  // A test may have taken rights away from the home folder, which would stop the removal. The
  // error_code forms keep the destructor from throwing.
  std::filesystem::permissions(home_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(home_, ec);
}

std::filesystem::path SandboxHome::data_dir() const { return home_ / ".local" / "share" / "com.zentor.app"; }

bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (predicate()) return true;
    // One last try at the deadline counts a condition that became true just after the previous
    // check. The deadline runs on the real steady clock, not on a FakeClock.
    if (std::chrono::steady_clock::now() >= end) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FakeClock::FakeClock(Sleeps sleeps)
    : mode_(sleeps),
      now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      wall_(std::chrono::system_clock::now()) {
  set_clock(this);
}

// Unregisters first, then wakes the blocked threads and waits until they have left, since they
// still use the mutex and the condition variable on their way out.
FakeClock::~FakeClock() {
  set_clock(nullptr);
  std::unique_lock lock(mutex_);
  closing_ = true;
  woken_.notify_all();
  woken_.wait(lock, [&] { return inside_ == 0; });
}

std::chrono::steady_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}
std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}
void FakeClock::sleep_for(std::chrono::steady_clock::duration d) {
  if (mode_ == Sleeps::Advance) {
    {
      std::lock_guard lock(mutex_);
      slept_ += d;
    }
    // Called after the lock is released, because advance takes the same mutex.
    advance(d);
    std::this_thread::yield();
    return;
  }
  std::unique_lock lock(mutex_);
  slept_ += d;
  auto wake = now_ + d;
  auto entry = wake_times_.insert(wake);
  ++inside_;
  // With a sleep of 5 s, an advance of 3 s leaves the thread waiting and a further 2 s releases
  // it.
  woken_.wait(lock, [&] { return closing_ || now_ >= wake; });
  wake_times_.erase(entry);
  --inside_;
  // Also wakes the destructor, which waits on the same condition variable for the count to reach
  // zero.
  woken_.notify_all();
}
// The caller holds its own lock on entry, and the clock's mutex is taken inside it. The result
// tells whether the condition held, not whether time ran out.
bool FakeClock::wait_until_done(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                std::chrono::steady_clock::duration timeout, const std::function<bool()>& done) {
  if (done()) return true;
  if (mode_ == Sleeps::Advance) {
    {
      std::lock_guard mine(mutex_);
      slept_ += timeout;
    }
    advance(timeout);
    return done();
  }
  std::multiset<std::chrono::steady_clock::time_point>::iterator entry;
  std::chrono::steady_clock::time_point begun;
  std::chrono::steady_clock::time_point wake;
  {
    std::lock_guard mine(mutex_);
    begun = now_;
    wake = now_ + timeout;
    entry = wake_times_.insert(wake);
    ++inside_;
  }
  // The caller's condition and this clock have separate notifications: the
  // caller's is awaited in short real-time steps, this clock's looked at between.
  bool result = false;
  for (;;) {
    // Checked before the time, so a condition met exactly at the deadline still counts as success.
    if (done()) {
      result = true;
      break;
    }
    {
      std::lock_guard mine(mutex_);
      if (closing_ || now_ >= wake) break;
    }
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  std::lock_guard mine(mutex_);
  // Counts only fake time that passed, capped at the timeout: for a 10 s timeout, an advance of 4
  // s before success adds 4 s, and one of 15 s adds 10 s.
  slept_ += std::min(now_, wake) - begun;
  wake_times_.erase(entry);
  --inside_;
  woken_.notify_all();
  return result;
}

void FakeClock::advance(std::chrono::steady_clock::duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  woken_.notify_all();
}
std::chrono::steady_clock::duration FakeClock::slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}
std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  // Counts wake times strictly after now, so a sleeper that is due but has not yet removed its
  // entry is left out. At time 10, entries 10, 12 and 12 give 2.
  return static_cast<std::size_t>(std::distance(wake_times_.upper_bound(now_), wake_times_.end()));
}

int ended_process_id() {
  pid_t pid = 0;
  char program[] = "true";
  char* argv[] = {program, nullptr};
  if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  // Reaping the child frees its id, so the id returned no longer names even a zombie; a wait
  // interrupted by a signal is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

}  // namespace zentor::testing
