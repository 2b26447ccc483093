// The tray icon's menu described as data.
//
// Native code decides what the menu holds (see tray/rebuild.hpp); the window
// shell only draws it: it turns a Menu into native menu items and, for each
// click on an enabled item, hands that item's id to the menu-event handler the
// tray icon was created with. Disabled items produce no clicks. Submenus have
// no id of their own; nothing ever refers to them.
//
// This header holds data only (no host or shell types), so the tray interface
// and the shell can take it without a cycle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace zentor::tray {

// The one tray icon of the process.
inline constexpr std::string_view kTrayId = "main-tray";

// Which of the two built-in tray images to show. The disconnected image is the
// one a new tray icon starts with; the pixels (32 x 32, RGBA, not premultiplied,
// rows top to bottom) are the shell's business.
enum class TrayImage { Disconnected, Connected };

// "disconnected" / "connected": the image's name in recordings and replies.
std::string_view image_name(TrayImage image);

// One entry of a menu or submenu. No entry has a keyboard shortcut.
struct MenuEntry {
  enum class Kind { Item, Check, Separator, Submenu };

  Kind kind = Kind::Item;
  std::string id;    // Item and Check: the id a click reports; empty otherwise
  std::string text;  // Item, Check and Submenu; empty for a separator
  bool enabled = true;
  bool checked = false;            // Check only
  std::vector<MenuEntry> entries;  // Submenu only, in order

  bool operator==(const MenuEntry&) const = default;
};

// A whole menu: its top-level entries in order.
using Menu = std::vector<MenuEntry>;

MenuEntry item(std::string id, std::string text, bool enabled = true);
MenuEntry check_item(std::string id, std::string text, bool enabled, bool checked);
MenuEntry separator();
MenuEntry submenu(std::string text, std::vector<MenuEntry> entries, bool enabled = true);

// The item with that id anywhere in the menu (submenus searched depth first),
// or none. Separators and submenus are never found.
std::optional<MenuEntry> find_item(const Menu& menu, std::string_view id);

// The menu a new tray icon starts with, before the front end's first refresh:
// "show_window" ("Show Window"), a separator, "quit" ("Quit"), all enabled.
Menu startup_menu();

// A readable JSON form for recordings, replies of the headless shell and test
// messages. Each entry is an object with "kind" ("item", "check", "separator",
// "submenu") and, by kind, "id", "text", "enabled", "checked", "entries".
json::Ordered to_json(const MenuEntry& entry);
json::Ordered to_json(const Menu& menu);

}  // namespace zentor::tray
