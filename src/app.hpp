// Start-up shared by both shells (the desktop program and zentor-headless).
//
// Order, as both shells run it:
//   1. start_process()            SIGPIPE ignored, logging, the "[build]" record
//   2. (desktop only) the single-instance guard
//   3. build_services()           the program's one services object
//   4. setup_app()                once the shell's main loop is ready
// Then the shell hands every front-end invocation, with the services, to
// commands::dispatch.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/services.hpp"
#include "shell/app_handle.hpp"
#include "utils/log.hpp"
#include "utils/single_instance.hpp"

namespace zentor::app {

// Where records go when the log file cannot be used. The program uses standard
// output; zentor-headless keeps its stdout for replies.
enum class LogFallback { Stdout, Stderr, Drop };

// Ignores SIGPIPE, sets up the diagnostic log (log::init_from_environment) and
// writes the "[build]" record (INFO, target "zentor_lib"). Call once, first
// thing, on the main thread. Returns where the records go.
log::InitOutcome start_process(LogFallback fallback = LogFallback::Stdout);

// Builds the program's one services object for the handle (engine supervisor,
// connection, system proxy; the activity log and the statistics follow in
// setup_app). It lives until the process ends: runtime tasks may still use it
// while the process exits. The seams are the real ones unless a test program
// hands in its fakes.
core::Services& build_services(shell::AppHandle& app, core::Seams seams = {});

// What only the desktop program's setup hook does; zentor-headless leaves it
// all out.
struct DesktopSetup {
  // The show channel of the single-instance guard, served by a thread of its own.
  std::optional<single_instance::ShowReceiver> show_requests;
  // Runs the start-up clean-up task (startup_cleanup) on the runtime.
  bool startup_cleanup = false;
  // Reads the server store on the runtime at once: the page opens on the main
  // screen, whose favourites come from the list, and a long list's first read
  // then starts while the page is still loading.
  bool read_servers_ahead = false;
  // Looks up the window "main" and makes its close request hide it instead;
  // false when there is no such window (fatal "main window not found").
  std::function<bool()> hook_main_window;
};

// What a program of this data folder that died (kill -9, a crash, a power cut)
// left behind, mended before anything else touches the engine or the system
// proxy: keeps the folder's lock file open for the life of the process
// (utils/folder_lock.hpp), ends the engines of this folder whose parent is not
// a live program of the folder (core::end_orphan_engines), then switches off a
// system proxy that such a program left on (proxy::repair_left_proxy). Blocks
// while stubborn engines end (at most about 3.5 s).
void repair_left_behind(shell::AppHandle& app, proxy::macos::ToolRunner& tools, Clock& clock);

// The setup hook: run once on the main thread when the shell is ready, before
// any command is dispatched. In order: mends what a dead program left
// (repair_left_behind); builds the tray icon (an error here is returned at once
// and nothing later runs); starts the show thread; opens the activity log and
// the statistics (Services::open_activity); spawns the start-up clean-up; hooks
// the window "main"; registers the native listeners. An error text is fatal
// for the shell ("Failed to setup app: {}").
std::expected<void, std::string> setup_app(shell::AppHandle& app, core::Services& services, DesktopSetup desktop = {});

// The show thread's body: for every message of the channel, shows and focuses
// the window "main"; returns when the channel closes.
void serve_show_requests(single_instance::ShowReceiver requests, shell::AppHandle& app);

// The start-up clean-up (a runtime task): ends (SIGTERM) the privileged engines
// of this data folder left by an earlier run, then frees the engine's control
// port of this data folder's engines (SidecarManager::kill_stale). Engines of
// other data folders are left alone. It does not touch the system proxy.
void startup_cleanup(shell::AppHandle& app, core::Services& services);

// The exit handler, run once when the event loop has ended: ends (SIGTERM) the
// privileged engines of this data folder, then writes "[zentor] Cleaned up
// sing-box on exit" and a newline on standard error.
void on_exit(const shell::AppHandle& app, const core::Services& services);

// Builds the application context (the manifest) on a thread with an 8 MiB
// stack and waits for it. Fatal (status 101) when the thread cannot be made
// ("unable to create thread with 8MiB stack: {}") or the built-in data is broken.
void build_context();

}  // namespace zentor::app
