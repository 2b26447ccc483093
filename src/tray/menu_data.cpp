/*
 * Reads the data a tray menu is made from out of JSON. Each struct has a table of keys, required
 * flags and setters that json::read_struct applies, and the top-level table calls the smaller
 * readers for its lists and its block of texts. Those readers are named as template arguments
 * there, so they have to be declared before it.
 */
#include "tray/menu_data.hpp"

#include <array>

namespace zentor::tray {
namespace {

using json::Ordered;

using json::set_flag;
using json::set_list;
using json::set_opt_text;
using json::set_text;

FavServer read_fav_server(const Ordered& v) {
  static constexpr auto kFields = std::to_array<json::Field<FavServer>>({
      {"id", true, set_text<&FavServer::id>},
      {"name", true, set_text<&FavServer::name>},
      {"status", true, set_text<&FavServer::status>},
  });
  // The array form has no keys, so its values can be told apart only by position; moving a row in
  // a table that allows it may change what such input means.
  return json::read_struct(v, "FavServer", kFields, json::Forms::ObjectOrArray);
}

PresetState read_preset_state(const Ordered& v) {
  static constexpr auto kFields = std::to_array<json::Field<PresetState>>({
      {"id", true, set_text<&PresetState::id>},
      {"name", true, set_text<&PresetState::name>},
      {"active", true, set_flag<&PresetState::active>},
  });
  return json::read_struct(v, "PresetState", kFields, json::Forms::ObjectOrArray);
}

RuleState read_rule_state(const Ordered& v) {
  // The flag's key here is "enabled", while presets use "active"; the two shapes are not
  // interchangeable although the other keys agree.
  static constexpr auto kFields = std::to_array<json::Field<RuleState>>({
      {"id", true, set_text<&RuleState::id>},
      {"name", true, set_text<&RuleState::name>},
      {"enabled", true, set_flag<&RuleState::enabled>},
  });
  return json::read_struct(v, "RuleState", kFields, json::Forms::ObjectOrArray);
}

TrayI18n read_tray_i18n(const Ordered& v) {
  // Keys are camel case and members snake case, so each row spells out the pair. All sixteen texts
  // are required: there is no fallback wording for a label that is left out. "rules" and
  // "rulesLabel" are separate texts with their own members.
  static constexpr auto kFields = std::to_array<json::Field<TrayI18n>>({
      {"showWindow", true, set_text<&TrayI18n::show_window>},
      {"connect", true, set_text<&TrayI18n::connect>},
      {"disconnect", true, set_text<&TrayI18n::disconnect>},
      {"server", true, set_text<&TrayI18n::server>},
      {"servers", true, set_text<&TrayI18n::servers>},
      {"mode", true, set_text<&TrayI18n::mode>},
      {"routingMode", true, set_text<&TrayI18n::routing_mode>},
      {"presets", true, set_text<&TrayI18n::presets>},
      {"rules", true, set_text<&TrayI18n::rules>},
      {"quit", true, set_text<&TrayI18n::quit>},
      {"tun", true, set_text<&TrayI18n::tun>},
      {"proxy", true, set_text<&TrayI18n::proxy>},
      {"global", true, set_text<&TrayI18n::global>},
      {"rulesLabel", true, set_text<&TrayI18n::rules_label>},
      {"direct", true, set_text<&TrayI18n::direct>},
      {"noServer", true, set_text<&TrayI18n::no_server>},
  });
  return json::read_struct(v, "TrayI18n", kFields, json::Forms::ObjectOrArray);
}

}  // namespace

TrayMenuData read_tray_menu_data(const Ordered& value) {
  // Just "serverName" and "selectedServerId" may be left out; the lists must be present even when
  // they are empty. "routingMode" here is a value of the menu's state, whereas the key of the same
  // name inside "i18n" is a text to show.
  static constexpr auto kFields = std::to_array<json::Field<TrayMenuData>>({
      {"connected", true, set_flag<&TrayMenuData::connected>},
      {"serverName", false, set_opt_text<&TrayMenuData::server_name>},
      {"selectedServerId", false, set_opt_text<&TrayMenuData::selected_server_id>},
      {"favorites", true, set_list<&TrayMenuData::favorites, read_fav_server>},
      {"tunMode", true, set_flag<&TrayMenuData::tun_mode>},
      {"routingMode", true, set_text<&TrayMenuData::routing_mode>},
      {"presets", true, set_list<&TrayMenuData::presets, read_preset_state>},
      {"rules", true, set_list<&TrayMenuData::rules, read_rule_state>},
      {"i18n", true, json::set_with<&TrayMenuData::i18n, read_tray_i18n>},
  });
  return json::read_struct(value, "TrayMenuData", kFields, json::Forms::ObjectOrArray);
}

// The reader above reports bad input by throwing; read_value turns that into the error text of the
// result.
std::expected<TrayMenuData, std::string> tray_menu_data_from_json(const Ordered& value) {
  return json::read_value<TrayMenuData>(value, read_tray_menu_data);
}

}  // namespace zentor::tray
