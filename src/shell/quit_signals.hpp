// Ending the program in order when the desktop or a terminal asks it to.
//
// SIGTERM (log-out, shut-down, `kill`), SIGINT (Ctrl-C) and SIGHUP (the
// terminal closed) take the same way out as the tray's Quit: the system proxy
// is switched off, then the shell starts its quit, which stops the engine, runs
// the exit clean-up and ends with status 0. The handlers only write the
// signal's number to a pipe; a watcher thread does the rest, so no unsafe work
// runs inside a signal handler.
//
// Switching the proxy off is never cut short: the watcher does it itself
// before it starts the clock, so neither the deadline nor a second signal can
// end the process between its tool runs; they cut only the wait for the engine
// (which the kernel then ends with the program: its parent-death signal).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace zentor::shell {

// How long an orderly quit may take before the process ends anyway.
inline constexpr std::chrono::milliseconds kQuitDeadline{5000};

struct QuitSignalActions {
  // The first signal, on the watcher thread, waited for: the system proxy off.
  // Signals that arrive meanwhile wait in the pipe.
  std::function<void()> switch_proxy_off;
  // Then, on the watcher thread: starts the rest of the quit and returns
  // without waiting for it.
  std::function<void()> begin_quit;
  // The quit is still under way after the deadline, on the watcher thread:
  // ends the process without waiting any longer.
  std::function<void()> deadline_passed;
};

// Installs the handlers of SIGTERM, SIGINT and SIGHUP and starts the watcher
// thread. Call once per process, before any signal is expected. A second signal
// after the proxy step, while the quit is under way, ends the process at once,
// by that signal's default action. Fails only when the pipe or the thread cannot be made.
std::expected<void, std::string> watch_quit_signals(QuitSignalActions actions,
                                                    std::chrono::milliseconds deadline = kQuitDeadline);

// Runs `cleanup` and ends the process with the status, without static
// destructors (runtime tasks may still be running). Only the first caller does
// so: a later one (the deadline racing the orderly path) waits for the process
// to end, so the clean-up's last line stays last.
[[noreturn]] void end_process_once(int status, const std::function<void()>& cleanup);

}  // namespace zentor::shell
