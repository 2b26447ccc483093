/*
 * Builds menu trees, searches them and turns them into JSON. The small constructors fill just the
 * fields that their kind of entry uses and leave the rest at their defaults. The search and the
 * JSON form both recurse through submenus, so nested menus need no extra code.
 */
#include "tray/menu.hpp"

namespace zentor::tray {

std::string_view image_name(TrayImage image) { return image == TrayImage::Connected ? "connected" : "disconnected"; }

MenuEntry item(std::string id, std::string text, bool enabled) {
  return MenuEntry{.kind = MenuEntry::Kind::Item, .id = std::move(id), .text = std::move(text), .enabled = enabled};
}

MenuEntry check_item(std::string id, std::string text, bool enabled, bool checked) {
  return MenuEntry{.kind = MenuEntry::Kind::Check,
                   .id = std::move(id),
                   .text = std::move(text),
                   .enabled = enabled,
                   .checked = checked};
}

MenuEntry separator() { return MenuEntry{.kind = MenuEntry::Kind::Separator}; }

MenuEntry submenu(std::string text, std::vector<MenuEntry> entries, bool enabled) {
  return MenuEntry{
      .kind = MenuEntry::Kind::Submenu, .text = std::move(text), .enabled = enabled, .entries = std::move(entries)};
}

// Returns a copy, so changing the result does not change the menu. The first match in menu order
// wins when an id occurs twice.
std::optional<MenuEntry> find_item(const Menu& menu, std::string_view id) {
  for (const auto& entry : menu) {
    switch (entry.kind) {
      case MenuEntry::Kind::Item:
      case MenuEntry::Kind::Check:
        if (entry.id == id) return entry;
        break;
      case MenuEntry::Kind::Submenu:
        // A miss inside a submenu falls through to the entries after it. In a menu of a submenu
        // followed by "quit", looking for "quit" searches the submenu first and then finds the
        // item.
        if (auto found = find_item(entry.entries, id)) return found;
        break;
      case MenuEntry::Kind::Separator: break;
    }
  }
  return std::nullopt;
}

Menu startup_menu() { return {item("show_window", "Show Window"), separator(), item("quit", "Quit")}; }

json::Ordered to_json(const MenuEntry& entry) {
  json::Ordered j = json::Ordered::object();
  switch (entry.kind) {
    case MenuEntry::Kind::Item:
    case MenuEntry::Kind::Check:
      j["kind"] = entry.kind == MenuEntry::Kind::Check ? "check" : "item";
      j["id"] = entry.id;
      j["text"] = entry.text;
      j["enabled"] = entry.enabled;
      // Plain items carry no "checked" key at all, rather than a false one.
      if (entry.kind == MenuEntry::Kind::Check) j["checked"] = entry.checked;
      break;
    case MenuEntry::Kind::Separator: j["kind"] = "separator"; break;
    case MenuEntry::Kind::Submenu:
      j["kind"] = "submenu";
      j["text"] = entry.text;
      j["enabled"] = entry.enabled;
      // `entries` has the same type as Menu, so this picks the list overload, which calls back
      // here for each nested entry.
      j["entries"] = to_json(entry.entries);
      break;
  }
  return j;
}

json::Ordered to_json(const Menu& menu) {
  json::Ordered list = json::Ordered::array();
  for (const auto& entry : menu) list.push_back(to_json(entry));
  return list;
}

}  // namespace zentor::tray
