// Ending the program in order: the tray's Quit, the end of a zentor-headless
// session that started an engine, and the desktop or a terminal asking.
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

#include "core/services.hpp"
#include "shell/app_handle.hpp"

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

// The tray's Quit, on the runtime: stop_engine_and_proxy, then asks the shell
// to exit with status 0. Quit signals (quit_on_signals) and the end of a
// --stdio session that started an engine take the same steps.
void quit_from_tray(AppHandle& app, core::Services& services);

// The first step of every quit: switches the system proxy off and releases the
// proxy manager when one is held (a failing clear is only logged), and refuses
// any later install, so the user's traffic stops pointing at the engine before
// it goes and a connect still under way cannot switch it on again.
void switch_proxy_off_for_quit(core::Services& services);

// switch_proxy_off_for_quit, then refuses later engine starts and stops the
// engine (a failure is logged at WARN as "Error stopping sidecar on quit: {}").
// Blocks while the engine stops.
void stop_engine_and_proxy(core::Services& services);

// Every program form's answer to SIGTERM, SIGINT and SIGHUP (watch_quit_signals):
// the proxy step on the watcher thread, then quit_from_tray on the runtime; past
// the deadline the process ends with status 0 after the exit clean-up
// (app::on_exit). Call once, when the shell is set up.
std::expected<void, std::string> quit_on_signals(AppHandle& app, core::Services& services);

}  // namespace zentor::shell
