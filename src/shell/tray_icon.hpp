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
// to exit with status 0. Quit signals and the end of a --stdio session that
// started an engine take the same steps.
void quit_from_tray(AppHandle& app);

// Stops the engine (a failure is logged at WARN as "Error stopping sidecar on
// quit: {}" and the rest goes on), then switches the system proxy off and
// releases the proxy manager when one is held (a failing clear is ignored).
// Blocks while the engine stops.
void stop_engine_and_proxy(AppHandle& app);

}  // namespace zentor::shell
