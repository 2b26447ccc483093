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

// The handle holds the shell's tray: the real indicator of the desktop shell,
// or the in-memory one (MemoryTrayApp) for zentor-headless, tests and
// benchmarks.
class AppHandle : public host::Host {
 public:
  // The tray must outlive the handle.
  explicit AppHandle(tray::Tray& tray) : tray_(tray) {}

  // The tray's four calls belong to the main thread (the in-memory tray also
  // tolerates any thread).
  tray::Tray& tray() const { return tray_; }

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
  tray::Tray& tray_;
  std::atomic<int> show_requests_{0};
  std::atomic<int> exit_status_{-1};
};

// A handle with the in-memory tray, which draws nothing: read it back
// (memory_tray().tray_record) and click it (memory_tray().click_tray_item).
class MemoryTrayApp : public AppHandle {
 public:
  MemoryTrayApp() : AppHandle(memory_tray_), memory_tray_(*this) {}
  tray::MemoryTray& memory_tray() { return memory_tray_; }
  const tray::MemoryTray& memory_tray() const { return memory_tray_; }

 private:
  tray::MemoryTray memory_tray_;
};

}  // namespace zentor::shell
