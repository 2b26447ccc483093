// The tray menu's content as the front end sends it with "refresh_tray_menu".
//
// The front end decides what the menu shows; native code only reads these
// records (never stores, writes or returns them), builds one menu from a record
// and drops it. Their JSON keys are camelCase, unlike the store records.
//
// Reading, the same at every level of nesting:
//   - a record is a JSON object (keys matched exactly; unknown keys skipped
//     with their values) or a JSON array of exactly its fields in declared
//     order, optional ones included; anything else fails with
//     "invalid type: {found}, expected struct {Name}";
//   - an absent required key fails with "missing field `{key}`" (the first in
//     field order); an absent optional text reads as none;
//   - too few array values fail with
//     "invalid length {n}, expected struct {Name} with {k} elements", too many
//     with "invalid length {n}, expected fewer elements in array";
//   - texts take only strings, flags only booleans, lists only arrays, optional
//     texts a string or null; anything else is "invalid type: {found}, expected
//     a string" (or "a boolean", "a sequence", "struct {Name}").
// Values are read in the order they stand, so a wrongly typed value fails
// before a missing key is noticed. Empty texts and lists, repeated ids and any
// characters are accepted as they are.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.hpp"

namespace zentor::tray {

// One favourite server; its item id is "srv_" + id. Exactly "unavailable" as
// status marks its name.
struct FavServer {
  std::string id;
  std::string name;
  std::string status;

  bool operator==(const FavServer&) const = default;
};

// One built-in preset; item id "preset_" + id, checked when active.
struct PresetState {
  std::string id;
  std::string name;
  bool active = false;

  bool operator==(const PresetState&) const = default;
};

// One routing rule; item id "rule_" + id, checked when enabled.
struct RuleState {
  std::string id;
  std::string name;
  bool enabled = false;

  bool operator==(const RuleState&) const = default;
};

// The sixteen labels, in the front end's language.
struct TrayI18n {
  std::string show_window;  // "showWindow"
  std::string connect;
  std::string disconnect;
  std::string server;        // first half of the current-server line
  std::string servers;       // submenu
  std::string mode;          // submenu
  std::string routing_mode;  // "routingMode", submenu
  std::string presets;       // submenu
  std::string rules;         // submenu
  std::string quit;
  std::string tun;
  std::string proxy;
  std::string global;
  std::string rules_label;  // "rulesLabel", the item "routing_rules"
  std::string direct;
  std::string no_server;  // "noServer"

  bool operator==(const TrayI18n&) const = default;
};

struct TrayMenuData {
  bool connected = false;                         // "connected"
  std::optional<std::string> server_name;         // "serverName"
  std::optional<std::string> selected_server_id;  // "selectedServerId"
  std::vector<FavServer> favorites;               // "favorites", in menu order
  bool tun_mode = false;                          // "tunMode"
  std::string routing_mode;                       // "routingMode": "global", "rules", "direct" or anything
  std::vector<PresetState> presets;               // "presets", in menu order
  std::vector<RuleState> rules;                   // "rules", in menu order
  TrayI18n i18n;                                  // "i18n"

  bool operator==(const TrayMenuData&) const = default;
};

// Throws json::ReadError with the message (for the router's record reader).
TrayMenuData read_tray_menu_data(const json::Ordered& value);
std::expected<TrayMenuData, std::string> tray_menu_data_from_json(const json::Ordered& value);

}  // namespace zentor::tray
