/*
 * Turns quit signals into an ordered shutdown. The handler sends the signal number through a pipe
 * to a detached watcher thread, which runs the callbacks it was given: proxy off, start of the
 * quit, and the forced end if the process is still alive at the deadline. quit_on_signals binds
 * these callbacks to the app and the services by reference, so both must live as long as the
 * process. The tray's quit shares the same engine and proxy steps.
 */
#include "shell/quit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "app.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"

namespace zentor::shell {
namespace {

constexpr std::string_view kTarget = "zentor_lib";
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

int signal_pipe_write = -1;

// Async-signal-safe: one write of one byte; errno is left as it was found.
void on_quit_signal(int signo) {
  int saved = errno;
  // Signal numbers fit in one byte (SIGTERM is 15) and are never 0, which leaves 0 free to mean a
  // time-out in next_signal.
  unsigned char byte = static_cast<unsigned char>(signo);
  (void)!::write(signal_pipe_write, &byte, 1);
  errno = saved;
}

// Blocks until a signal number arrives or the time-out passes (-1 ms: none).
// Returns the signal number, or 0 when the time ran out.
int next_signal(int fd, int timeout_ms) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    unsigned char byte = 0;
    ssize_t got = ::read(fd, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;
  }
}

[[noreturn]] void end_by_signal(int signo) {
  std::signal(signo, SIG_DFL);
  ::raise(signo);
  // Reached only if raise returns, for instance because the signal is blocked in this thread. The
  // status follows the shell convention: SIGTERM gives 128 + 15 = 143.
  std::_Exit(128 + signo);
}

void watch(int fd, QuitSignalActions actions, std::chrono::milliseconds deadline) {
  int first = 0;
  while (first == 0) first = next_signal(fd, -1);
  log::info(kTarget, "Signal {} received, quitting", first);
  if (actions.switch_proxy_off) actions.switch_proxy_off();
  actions.begin_quit();
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Less than a millisecond left truncates to 0 and ends the wait. A negative value must not
    // reach poll, which would take it as no time-out.
    if (left.count() <= 0) break;
    if (int again = next_signal(fd, static_cast<int>(left.count())); again != 0) end_by_signal(again);
  }
  log::warn(kTarget, "The quit did not finish within {} ms; exiting anyway", deadline.count());
  actions.deadline_passed();
}

}  // namespace

std::expected<void, std::string> watch_quit_signals(QuitSignalActions actions, std::chrono::milliseconds deadline) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(fmt::format("signal pipe: {}", process::os_error_text(errno)));
  }
  // The pipe and its reader come before the handlers, so a handler never writes to descriptor -1,
  // and a failure here leaves the signals' previous actions in place.
  signal_pipe_write = fds[1];
  try {
    std::thread(watch, fds[0], std::move(actions), deadline).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("signal watcher: {}", e.what()));
  }
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : kQuitSignals) ::sigaction(signo, &action, nullptr);
  return {};
}

void end_process_once(int status, const std::function<void()>& cleanup) {
  // One flag for all callers: exchange returns false to exactly one of them. The cleanup must not
  // call this function itself, or its thread would sleep forever.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  cleanup();
  std::_Exit(status);
}

namespace {
constexpr std::string_view kTrayTarget = "zentor_lib::tray";
}  // namespace

void switch_proxy_off_for_quit(core::Services& services) { (void)services.proxy.close(); }

void stop_engine_and_proxy(core::Services& services) {
  switch_proxy_off_for_quit(services);
  // Refusing comes before stopping, so that no new start can slip in behind the stop.
  services.supervisor.refuse_starts();
  if (auto stopped = services.supervisor.stop(); !stopped) {
    log::warn(kTrayTarget, "Error stopping sidecar on quit: {}", stopped.error().message());
  }
}

void quit_from_tray(AppHandle& app, core::Services& services) {
  stop_engine_and_proxy(services);
  app.request_exit(0);
}

std::expected<void, std::string> quit_on_signals(AppHandle& app, core::Services& services) {
  // On this path the proxy manager is closed twice, by the watcher and again inside
  // quit_from_tray, so closing must stay repeatable. The spawn keeps the blocking engine stop off
  // the watcher, which has to time it.
  return watch_quit_signals({
      .switch_proxy_off = [&services] { switch_proxy_off_for_quit(services); },
      .begin_quit = [&app, &services] { runtime::spawn([&app, &services] { quit_from_tray(app, services); }); },
      .deadline_passed = [&app, &services] { end_process_once(0, [&app, &services] { app::on_exit(app, services); }); },
  });
}

}  // namespace zentor::shell
