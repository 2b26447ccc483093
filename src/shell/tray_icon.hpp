// The tray icon "main-tray": built once by the setup hook with the start-up
// menu, and the handler of every click on its menu.
//
// Log target "zentor_lib::tray".
#pragma once

#include <expected>
#include <string>

#include "shell/app_handle.hpp"

namespace zentor::shell {

inline constexpr const char* kTrayTooltip = "Zentor";

// Builds the tray icon "main-tray" with the disconnected image, the start-up
// menu ("Show Window", a separator, "Quit"), the tooltip "Zentor" and
// on_tray_menu_event as its menu handler. Main thread. Returns the shell's
// error unchanged.
std::expected<void, std::string> setup_tray(AppHandle& app);

// One click on an enabled tray item, on the main thread. "quit" spawns
// quit_from_tray on the runtime; "show_window" shows and focuses the window
// "main"; any other id (the empty one too) goes to the front end as the event
// "tray-action" with the id as payload. Never fails.
void on_tray_menu_event(AppHandle& app, const std::string& id);

// The tray's Quit, on the runtime: stop_engine_and_proxy, then asks the shell
// to exit with status 0. Quit signals (quit_on_signals) and the end of a
// --stdio session that started an engine take the same steps.
void quit_from_tray(AppHandle& app);

// The first step of every quit: switches the system proxy off and releases the
// proxy manager when one is held (a failing clear is only logged), and refuses
// any later install, so the user's traffic stops pointing at the engine before
// it goes and a connect still under way cannot switch it on again.
void switch_proxy_off_for_quit(AppHandle& app);

// switch_proxy_off_for_quit, then refuses later engine starts and stops the
// engine (a failure is logged at WARN as "Error stopping sidecar on quit: {}").
// Blocks while the engine stops.
void stop_engine_and_proxy(AppHandle& app);

// Every program form's answer to SIGTERM, SIGINT and SIGHUP (watch_quit_signals):
// the proxy step on the watcher thread, then quit_from_tray on the runtime; past
// the deadline the process ends with status 0 after the exit clean-up
// (app::on_exit). Call once, when the shell is set up.
std::expected<void, std::string> quit_on_signals(AppHandle& app);

}  // namespace zentor::shell
