#include "routing/model.hpp"

namespace zentor::routing {
namespace {

// `text` was already checked against the names by json::as_variant.
template <typename E, size_t N>
E pick(const std::string& text, const std::string_view (&names)[N], const E (&values)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return values[i];
  }
  return values[0];
}

constexpr std::string_view kModeNames[] = {"global", "rules", "direct"};
constexpr RoutingMode kModes[] = {RoutingMode::Global, RoutingMode::Rules, RoutingMode::Direct};
constexpr std::string_view kActionNames[] = {"proxy", "direct", "block"};
constexpr RuleAction kActions[] = {RuleAction::Proxy, RuleAction::Direct, RuleAction::Block};
constexpr std::string_view kTypeNames[] = {"domain_suffix", "domain_keyword", "domain_exact", "ip_cidr"};
constexpr ConditionType kTypes[] = {ConditionType::DomainSuffix, ConditionType::DomainKeyword,
                                    ConditionType::DomainExact, ConditionType::IpCidr};

}  // namespace

std::string_view to_string(RoutingMode mode) { return kModeNames[static_cast<int>(mode)]; }
std::string_view to_string(RuleAction action) { return kActionNames[static_cast<int>(action)]; }
std::string_view to_string(ConditionType type) { return kTypeNames[static_cast<int>(type)]; }

json::Ordered to_json(RoutingMode mode) { return std::string(to_string(mode)); }

json::Ordered to_json(const RuleCondition& condition) {
  json::Ordered j = json::Ordered::object();
  j["type"] = std::string(to_string(condition.type));
  j["value"] = condition.value;
  return j;
}

json::Ordered to_json(const RoutingRule& rule) {
  json::Ordered j = json::Ordered::object();
  j["id"] = rule.id;
  j["name"] = rule.name;
  j["enabled"] = rule.enabled;
  j["action"] = std::string(to_string(rule.action));
  json::Ordered conditions = json::Ordered::array();
  for (const auto& c : rule.conditions) conditions.push_back(to_json(c));
  j["conditions"] = std::move(conditions);
  if (rule.preset_id) j["preset_id"] = *rule.preset_id;
  return j;
}

json::Ordered to_json(const std::vector<RoutingRule>& rules) {
  json::Ordered list = json::Ordered::array();
  for (const auto& r : rules) list.push_back(to_json(r));
  return list;
}

json::Ordered to_json(const RoutingConfig& config) {
  json::Ordered j = json::Ordered::object();
  j["rules"] = to_json(config.rules);
  return j;
}

json::Ordered to_json(const PresetRuleset& preset) {
  json::Ordered j = json::Ordered::object();
  j["id"] = preset.id;
  j["name"] = preset.name;
  j["description"] = preset.description;
  j["rules"] = to_json(preset.rules);
  return j;
}

RoutingMode read_routing_mode(const json::Ordered& value) {
  return pick(json::as_variant(value, {"global", "rules", "direct"}), kModeNames, kModes);
}
RuleAction read_rule_action(const json::Ordered& value) {
  return pick(json::as_variant(value, {"proxy", "direct", "block"}), kActionNames, kActions);
}

RuleCondition read_rule_condition(const json::Ordered& value) {
  json::as_object(value, "RuleCondition");
  RuleCondition c;
  bool has_type = false, has_value = false;
  for (const auto& [key, v] : value.items()) {
    if (key == "type") {
      c.type = pick(json::as_variant(v, {"domain_suffix", "domain_keyword", "domain_exact", "ip_cidr"}),
                      kTypeNames, kTypes);
      has_type = true;
    } else if (key == "value") {
      c.value = json::as_string(v);
      has_value = true;
    }
  }
  if (!has_type) json::missing_field("type");
  if (!has_value) json::missing_field("value");
  return c;
}

RoutingRule read_routing_rule(const json::Ordered& value) {
  json::as_object(value, "RoutingRule");
  RoutingRule r;
  bool has[5] = {};
  for (const auto& [key, v] : value.items()) {
    if (key == "id") {
      r.id = json::as_string(v);
      has[0] = true;
    } else if (key == "name") {
      r.name = json::as_string(v);
      has[1] = true;
    } else if (key == "enabled") {
      r.enabled = json::as_bool(v);
      has[2] = true;
    } else if (key == "action") {
      r.action = read_rule_action(v);
      has[3] = true;
    } else if (key == "conditions") {
      for (const auto& c : json::as_array(v)) r.conditions.push_back(read_rule_condition(c));
      has[4] = true;
    } else if (key == "preset_id") {
      r.preset_id = json::as_opt_string(v);
    }
  }
  constexpr const char* kRequired[] = {"id", "name", "enabled", "action", "conditions"};
  for (int i = 0; i < 5; ++i) {
    if (!has[i]) json::missing_field(kRequired[i]);
  }
  return r;
}

RoutingConfig read_routing_config(const json::Ordered& value) {
  json::as_object(value, "RoutingConfig");
  RoutingConfig config;
  bool has_rules = false;
  for (const auto& [key, v] : value.items()) {
    if (key == "rules") {
      for (const auto& r : json::as_array(v)) config.rules.push_back(read_routing_rule(r));
      has_rules = true;
    }
  }
  if (!has_rules) json::missing_field("rules");
  return config;
}

std::expected<RoutingMode, std::string> routing_mode_from_json(const json::Ordered& value) {
  return json::read_value<RoutingMode>(value, read_routing_mode);
}
std::expected<RoutingRule, std::string> routing_rule_from_json(const json::Ordered& value) {
  return json::read_value<RoutingRule>(value, read_routing_rule);
}
std::expected<RoutingConfig, std::string> routing_config_from_json(const json::Ordered& value) {
  return json::read_value<RoutingConfig>(value, read_routing_config);
}

std::expected<RoutingConfig, std::string> get_routing_config(const shell::AppHandle& app) {
  auto dir = config::ensure_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return config::read_json<RoutingConfig>(*dir / kRoutingFileName);
}

std::expected<void, std::string> save_routing_config(const shell::AppHandle& app, const RoutingConfig& config) {
  auto dir = config::ensure_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto path = *dir / kRoutingFileName;
  (void)config::read_json<RoutingConfig>(path);
  return config::write_json(path, config);
}

}  // namespace zentor::routing
