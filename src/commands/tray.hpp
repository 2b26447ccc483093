// The tray command: the front end sends the menu's content, native code
// rebuilds the tray menu from it.
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

// refresh_tray_menu {data: TrayMenuData as object or array} -> null.
// Main thread. A `data` that does not read fails with the invalid-args text and
// the menu is not touched; otherwise the rebuild's error text, if any.
Reply refresh_tray_menu_command(const Call& call);

}  // namespace zentor::commands
