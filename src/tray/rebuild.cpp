/*
 * Turns a menu record into a complete menu tree and puts it on the tray icon. rebuild_menu is the
 * entry: it makes sure the icon exists, switches the image if the connected flag has changed, and
 * last hands over the tree that build_menu makes from scratch. build_menu lays out the top level
 * and leaves the three lists to two helpers, which put in a disabled placeholder when a list is
 * empty.
 */
#include "tray/rebuild.hpp"

#include <fmt/format.h>

namespace zentor::tray {
namespace {

// U+2715 MULTIPLICATION X, after two spaces, marks a favourite whose last probe failed.
constexpr std::string_view kUnavailableMark = "  \u2715";
// U+2014 EM DASH: the text of the empty presets and rules placeholders.
constexpr std::string_view kEmptyPlaceholder = "\u2014";

MenuEntry servers_submenu(const TrayMenuData& data) {
  std::vector<MenuEntry> entries;
  for (const auto& fav : data.favorites) {
    const bool unavailable = fav.status == "unavailable";
    // With no selected id nothing is checked; favourites that share the selected id are all
    // checked.
    const bool selected = data.selected_server_id && *data.selected_server_id == fav.id;
    entries.push_back(
        check_item("srv_" + fav.id, unavailable ? fav.name + std::string(kUnavailableMark) : fav.name, true, selected));
  }
  if (entries.empty()) entries.push_back(item("srv_empty", data.i18n.no_server, false));
  return submenu(data.i18n.servers, std::move(entries));
}

// Presets and rules: one check item each, usable only in rules mode.
template <typename State, typename Checked>
MenuEntry routing_list_submenu(const std::string& label, const std::vector<State>& states, std::string_view prefix,
                               bool usable, Checked checked) {
  std::vector<MenuEntry> entries;
  for (const auto& state : states) {
    // The check mark does not depend on usable, so outside rules mode the items are disabled but
    // still show what is active.
    entries.push_back(check_item(fmt::format("{}{}", prefix, state.id), state.name, usable, checked(state)));
  }
  if (entries.empty()) entries.push_back(item(fmt::format("{}empty", prefix), std::string(kEmptyPlaceholder), false));
  return submenu(label, std::move(entries));
}

}  // namespace

Menu build_menu(const TrayMenuData& data) {
  const TrayI18n& t = data.i18n;
  const bool rules_mode = data.routing_mode == "rules";
  Menu menu;
  menu.push_back(item("show_window", t.show_window));
  menu.push_back(separator());
  menu.push_back(item("connect_disconnect", data.connected ? t.disconnect : t.connect));
  // Only an absent name falls back to no_server; an empty one is used as it is, so the label
  // "Server" then gives "Server: ".
  menu.push_back(
      item("current_server", fmt::format("{}: {}", t.server, data.server_name.value_or(t.no_server)), false));
  menu.push_back(servers_submenu(data));
  menu.push_back(separator());
  // Both marks come from the one flag, so exactly one of the two is checked.
  menu.push_back(submenu(t.mode, {check_item("mode_tun", t.tun, true, data.tun_mode),
                                  check_item("mode_proxy", t.proxy, true, !data.tun_mode)}));
  // An unknown mode such as "Rules" checks none of the three, and through rules_mode also disables
  // the presets and rules.
  menu.push_back(
      submenu(t.routing_mode, {check_item("routing_global", t.global, true, data.routing_mode == "global"),
                               check_item("routing_rules", t.rules_label, true, rules_mode),
                               check_item("routing_direct", t.direct, true, data.routing_mode == "direct")}));
  menu.push_back(routing_list_submenu(t.presets, data.presets, "preset_", rules_mode,
                                      [](const PresetState& p) { return p.active; }));
  menu.push_back(
      routing_list_submenu(t.rules, data.rules, "rule_", rules_mode, [](const RuleState& r) { return r.enabled; }));
  menu.push_back(separator());
  menu.push_back(item("quit", t.quit));
  return menu;
}

std::expected<void, std::string> rebuild_menu(Tray& tray, const TrayMenuData& data) {
  if (!tray.has_tray(kTrayId)) return std::unexpected(std::string("Tray icon not found"));
  if (data.connected != tray.shows_connected) {
    auto set = tray.set_tray_image(kTrayId, data.connected ? TrayImage::Connected : TrayImage::Disconnected);
    if (!set) return std::unexpected(set.error());
    // Recorded only after success: after a failure the flag still differs, so the next refresh
    // tries the image again.
    tray.shows_connected = data.connected;
  }
  return tray.set_tray_menu(kTrayId, build_menu(data));
}

}  // namespace zentor::tray
