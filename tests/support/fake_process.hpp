// A scripted process runner for tests, handed to what they test (through a
// core::Seams or straight in): records every call, and answers from handlers
// the test sets.
//
// Defaults: `output` fails as if the program did not exist; `spawn` hands out
// process ids from 40001 up and keeps the event handler so the test can send
// lines and the end with `send`; `signal` treats every spawned id (and every id
// passed to `add_alive`) as a live process until SIGKILL, or SIGTERM unless
// `ignore_term` is set, ends it, which also sends the Terminated event.
#pragma once

#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/port_owner.hpp"
#include "utils/process.hpp"

namespace zentor::testing {

// The supervisor's listener check for a scripted engine whose control API this
// test process serves: a listener of this process counts as the engine's;
// anything else is judged as for a real engine.
inline core::ListenerOwner fake_engine_listener_owner(pid_t pid, std::uint16_t port) {
  auto own = core::listener_owner(::getpid(), port);
  return own == core::ListenerOwner::Engine ? own : core::listener_owner(pid, port);
}

class FakeRunner final : public process::Runner {
 public:
  using OutputFn = std::function<std::expected<process::Output, std::string>(const process::Command&)>;
  using SpawnFn = std::function<std::expected<std::uint32_t, std::string>(const process::Command&)>;

  FakeRunner() = default;
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  // Answers `output` calls; unset means "cannot be started".
  void on_output(OutputFn fn) {
    std::lock_guard lock(mutex_);
    output_fn_ = std::move(fn);
  }
  // Replaces the default spawn (which succeeds); the returned id becomes alive.
  void on_spawn(SpawnFn fn) {
    std::lock_guard lock(mutex_);
    spawn_fn_ = std::move(fn);
  }
  // Called at the start of every signal call, before it takes effect.
  void on_signal(std::function<void(std::uint32_t, int)> fn) {
    std::lock_guard lock(mutex_);
    signal_fn_ = std::move(fn);
  }
  // Called (on the ending thread) whenever a spawned process ends.
  void on_end(std::function<void(std::uint32_t)> fn) {
    std::lock_guard lock(mutex_);
    end_fn_ = std::move(fn);
  }
  // While set, a process ended by a signal is gone at once but its Terminated
  // event waits until the test sends it (a late end of an old engine).
  void set_defer_end_events(bool defer) {
    std::lock_guard lock(mutex_);
    defer_end_ = defer;
  }
  void set_ignore_term(bool ignore) {
    std::lock_guard lock(mutex_);
    ignore_term_ = ignore;
  }
  void add_alive(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    alive_.insert(pid);
  }

  // Sends an event to the handler of a spawned process (on the caller's thread).
  void send(std::uint32_t pid, process::Event event) {
    process::EventHandler handler;
    std::function<void(std::uint32_t)> end_fn;
    {
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(pid);
      if (it == handlers_.end()) return;
      handler = it->second;
      if (event.kind == process::EventKind::Terminated) {
        alive_.erase(pid);
        handlers_.erase(it);
        end_fn = end_fn_;
      }
    }
    if (end_fn) end_fn(pid);
    handler(event);
  }
  // Ends a spawned process as a crash would (SIGSEGV).
  void crash(std::uint32_t pid) {
    send(pid, process::Event{process::EventKind::Terminated, {}, std::nullopt, SIGSEGV});
  }

  std::vector<process::Command> outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
  }
  std::vector<process::Command> spawns() const {
    std::lock_guard lock(mutex_);
    return spawns_;
  }
  std::vector<std::pair<std::uint32_t, int>> signals() const {
    std::lock_guard lock(mutex_);
    return signals_;
  }
  bool alive(std::uint32_t pid) const {
    std::lock_guard lock(mutex_);
    return alive_.contains(pid);
  }

  std::expected<process::Output, std::string> output(const process::Command& command) override {
    OutputFn fn;
    {
      std::lock_guard lock(mutex_);
      outputs_.push_back(command);
      fn = output_fn_;
    }
    if (!fn) return std::unexpected(std::string("No such file or directory (os error 2)"));
    return fn(command);
  }

  std::expected<std::uint32_t, std::string> spawn(const process::Command& command,
                                                  process::EventHandler on_event) override {
    SpawnFn fn;
    {
      std::lock_guard lock(mutex_);
      spawns_.push_back(command);
      fn = spawn_fn_;
    }
    std::expected<std::uint32_t, std::string> pid = fn ? fn(command) : next_pid();
    if (!pid) return pid;
    std::lock_guard lock(mutex_);
    alive_.insert(*pid);
    handlers_[*pid] = std::move(on_event);
    return pid;
  }

  bool signal(std::uint32_t pid, int sig) override {
    std::function<void(std::uint32_t, int)> signal_fn;
    {
      std::lock_guard lock(mutex_);
      signal_fn = signal_fn_;
    }
    if (signal_fn) signal_fn(pid, sig);
    bool ends = false;
    {
      std::lock_guard lock(mutex_);
      signals_.emplace_back(pid, sig);
      if (!alive_.contains(pid)) return false;
      ends = sig == SIGKILL || (sig == SIGTERM && !ignore_term_);
      if (ends && (defer_end_ || !handlers_.contains(pid))) {
        alive_.erase(pid);
        ends = false;
      }
    }
    if (ends) send(pid, process::Event{process::EventKind::Terminated, {}, std::nullopt, sig});
    return true;
  }

 private:
  std::expected<std::uint32_t, std::string> next_pid() {
    std::lock_guard lock(mutex_);
    return next_pid_++;
  }

  mutable std::mutex mutex_;
  OutputFn output_fn_;
  SpawnFn spawn_fn_;
  std::function<void(std::uint32_t)> end_fn_;
  std::function<void(std::uint32_t, int)> signal_fn_;
  bool ignore_term_ = false;
  bool defer_end_ = false;
  std::uint32_t next_pid_ = 40001;
  std::set<std::uint32_t> alive_;
  std::map<std::uint32_t, process::EventHandler> handlers_;
  std::vector<process::Command> outputs_;
  std::vector<process::Command> spawns_;
  std::vector<std::pair<std::uint32_t, int>> signals_;
};

}  // namespace zentor::testing
