// The tray icon "main-tray": built once by the setup hook with the start-up
// menu, and the handler of every click on its menu (its Quit is in
// shell/quit.hpp).
//
// Log target "zentor_lib::tray".
#pragma once

#include <expected>
#include <string>

#include "core/services.hpp"
#include "shell/app_handle.hpp"

namespace zentor::shell {

inline constexpr const char* kTrayTooltip = "Zentor";

// Builds the tray icon "main-tray" with the disconnected image, the start-up
// menu ("Show Window", a separator, "Quit"), the tooltip "Zentor" and
// on_tray_menu_event as its menu handler. Main thread. Returns the shell's
// error unchanged.
std::expected<void, std::string> setup_tray(AppHandle& app, core::Services& services);

// One click on an enabled tray item, on the main thread. "quit" spawns
// quit_from_tray on the runtime; "show_window" shows and focuses the window
// "main"; any other id (the empty one too) goes to the front end as the event
// "tray-action" with the id as payload. Never fails.
void on_tray_menu_event(AppHandle& app, core::Services& services, const std::string& id);

}  // namespace zentor::shell
