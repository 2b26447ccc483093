#include "tray/menu_data.hpp"

#include <array>
#include <cstddef>

namespace zentor::tray {
namespace {

using json::Ordered;

template <typename T>
struct Field {
  std::string_view key;
  bool required;
  void (*set)(T& record, const Ordered& value);
};

// The record type a data-member pointer belongs to.
template <typename T, typename V>
T record_of(V T::*);
template <auto Member>
using RecordOf = decltype(record_of(Member));

template <auto Member>
void set_text(RecordOf<Member>& r, const Ordered& v) {
  r.*Member = json::as_string(v);
}
template <auto Member>
void set_flag(RecordOf<Member>& r, const Ordered& v) {
  r.*Member = json::as_bool(v);
}
template <auto Member>
void set_opt_text(RecordOf<Member>& r, const Ordered& v) {
  r.*Member = json::as_opt_string(v);
}

// Reads one record in object or array form; see the header for the rules.
template <typename T, std::size_t N>
T read_struct(const Ordered& value, std::string_view name, const std::array<Field<T>, N>& fields) {
  T record{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key == it.key()) {
          fields[i].set(record, it.value());
          seen[i] = true;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && fields[i].required) json::missing_field(fields[i].key);
    }
    return record;
  }
  if (value.is_array()) {
    const std::size_t given = value.size();
    for (std::size_t i = 0; i < N && i < given; ++i) fields[i].set(record, value[i]);
    if (given < N) json::fail(fmt::format("invalid length {}, expected struct {} with {} elements", given, name, N));
    if (given > N) json::fail(fmt::format("invalid length {}, expected fewer elements in array", given));
    return record;
  }
  json::invalid_type(value, fmt::format("struct {}", name));
}

FavServer read_fav_server(const Ordered& v) {
  static constexpr std::array<Field<FavServer>, 3> kFields{{
      {"id", true, set_text<&FavServer::id>},
      {"name", true, set_text<&FavServer::name>},
      {"status", true, set_text<&FavServer::status>},
  }};
  return read_struct(v, "FavServer", kFields);
}

PresetState read_preset_state(const Ordered& v) {
  static constexpr std::array<Field<PresetState>, 3> kFields{{
      {"id", true, set_text<&PresetState::id>},
      {"name", true, set_text<&PresetState::name>},
      {"active", true, set_flag<&PresetState::active>},
  }};
  return read_struct(v, "PresetState", kFields);
}

RuleState read_rule_state(const Ordered& v) {
  static constexpr std::array<Field<RuleState>, 3> kFields{{
      {"id", true, set_text<&RuleState::id>},
      {"name", true, set_text<&RuleState::name>},
      {"enabled", true, set_flag<&RuleState::enabled>},
  }};
  return read_struct(v, "RuleState", kFields);
}

TrayI18n read_tray_i18n(const Ordered& v) {
  static constexpr std::array<Field<TrayI18n>, 16> kFields{{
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
  }};
  return read_struct(v, "TrayI18n", kFields);
}

template <typename T, T (*Read)(const Ordered&)>
std::vector<T> read_list(const Ordered& v) {
  std::vector<T> out;
  for (const auto& element : json::as_array(v)) out.push_back(Read(element));
  return out;
}

}  // namespace

TrayMenuData read_tray_menu_data(const Ordered& value) {
  static constexpr std::array<Field<TrayMenuData>, 9> kFields{{
      {"connected", true, set_flag<&TrayMenuData::connected>},
      {"serverName", false, set_opt_text<&TrayMenuData::server_name>},
      {"selectedServerId", false, set_opt_text<&TrayMenuData::selected_server_id>},
      {"favorites", true,
       [](TrayMenuData& r, const Ordered& v) { r.favorites = read_list<FavServer, read_fav_server>(v); }},
      {"tunMode", true, set_flag<&TrayMenuData::tun_mode>},
      {"routingMode", true, set_text<&TrayMenuData::routing_mode>},
      {"presets", true,
       [](TrayMenuData& r, const Ordered& v) { r.presets = read_list<PresetState, read_preset_state>(v); }},
      {"rules", true, [](TrayMenuData& r, const Ordered& v) { r.rules = read_list<RuleState, read_rule_state>(v); }},
      {"i18n", true, [](TrayMenuData& r, const Ordered& v) { r.i18n = read_tray_i18n(v); }},
  }};
  return read_struct(value, "TrayMenuData", kFields);
}

std::expected<TrayMenuData, std::string> tray_menu_data_from_json(const Ordered& value) {
  return json::read_value<TrayMenuData>(value, read_tray_menu_data);
}

}  // namespace zentor::tray
