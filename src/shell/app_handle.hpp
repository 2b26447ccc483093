// The application handle: the host, the tray icon, and the window and exit
// calls of the shell that runs the program.
//
// Both shells (the desktop window and zentor-headless) and the tests provide
// one. Only the shell, the start function and the commands see it; the domain
// layers take the host (host/host.hpp) and, for the tray menu, the tray.
// Every member may be called from any thread, except the tray calls, which
// belong to the main thread.
#pragma once

#include <atomic>
#include <optional>

#include "host/host.hpp"
#include "tray/tray.hpp"

namespace zentor::shell {

// The tray defaults to the in-memory one, which draws nothing: zentor-headless,
// tests and benchmarks read it back (tray_record) and click it
// (click_tray_item). The desktop shell overrides the four tray calls with the
// real tray.
class AppHandle : public host::Host, public tray::MemoryTray {
 public:
  AppHandle() : tray::MemoryTray(static_cast<host::Host&>(*this)) {}

  // --- The window "main" and the end of the event loop ----------------------
  //
  // The defaults below have no window and no event loop: they only count and
  // record the requests (zentor-headless and tests); the desktop shell
  // overrides both.

  // Shows the window "main" and then gives it the keyboard focus; the work is
  // carried out on the main thread and a failure of either step is ignored (a
  // minimised window is not restored). False when there is no such window.
  virtual bool show_main_window();
  // Asks the shell to end its event loop; the exit handler then runs and the
  // process ends with the status. Never blocks.
  virtual void request_exit(int status);
  // What the defaults recorded: the number of show requests, and the status of
  // the last exit request (none before the first).
  int main_window_show_requests() const;
  std::optional<int> exit_requested() const;

 private:
  std::atomic<int> show_requests_{0};
  std::atomic<int> exit_status_{-1};
};

}  // namespace zentor::shell
