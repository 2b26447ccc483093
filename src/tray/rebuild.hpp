// The full tray menu, rebuilt from the front end's record at every refresh.
#pragma once

#include <expected>
#include <string>

#include "tray/menu.hpp"
#include "tray/menu_data.hpp"
#include "tray/tray.hpp"

namespace zentor::tray {

// The whole menu for the record, labelled with its i18n texts. Top level:
//   "show_window", separator, "connect_disconnect" (disconnect label while
//   connected), "current_server" (disabled, "{server}: {serverName or noServer}"),
//   servers submenu, separator, mode submenu ("mode_tun", "mode_proxy"),
//   routing submenu ("routing_global", "routing_rules", "routing_direct",
//   checked by exact match), presets submenu, rules submenu, separator, "quit".
// Favourites are check items "srv_{id}", checked when their id equals the
// selected id; exactly "unavailable" appends "  ✕" to its name, and the item
// stays usable (a failed probe says little about a server, nothing at all
// about one that speaks only UDP). Preset and rule items ("preset_{id}", "rule_{id}") are enabled only in
// routing mode exactly "rules". An empty list gives one disabled placeholder:
// "srv_empty" (noServer label), "preset_empty" or "rule_empty" ("—").
// Ids and names are used unchanged, without escaping.
Menu build_menu(const TrayMenuData& data);

// Carries out "refresh_tray_menu" on the main thread:
//   1. no tray icon "main-tray": fails with "Tray icon not found";
//   2. when `connected` differs from the flag of the last image set with
//      success (false at start, matching the image a new icon starts with),
//      shows the connected or disconnected image; a failure returns the
//      shell's text with the flag and the menu unchanged;
//   3. replaces the whole menu with build_menu(data); a failure returns the
//      shell's text and the previous menu stays (the image stays as step 2
//      left it).
// Nothing is logged. The flag is the tray's own (Tray::shows_connected), and
// nothing else ever changes the tray image.
std::expected<void, std::string> rebuild_menu(Tray& tray, const TrayMenuData& data);

}  // namespace zentor::tray
