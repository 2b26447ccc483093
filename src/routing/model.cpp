/*
 * Converts routing rules between their C++ records and JSON, checks address ranges, and loads and
 * saves the rule document. Writing goes from the config down through rules to conditions by
 * overloads of to_json; reading mirrors it with one field table per record, each naming the reader
 * of the level below. The enum texts come from two name tables that serve both directions. The
 * load and save functions take no lock themselves.
 */
#include "routing/model.hpp"

#include <arpa/inet.h>

#include <array>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace zentor::routing {
namespace {

// The names in the order of the enum values.
constexpr std::string_view kActionNames[] = {"proxy", "direct", "block"};
// Position is the mapping: IpCidr has value 3 and so pairs with "ip_cidr". Adding or reordering an
// enum value without the same change here would save wrong names and read stored ones as another
// type.
constexpr std::string_view kTypeNames[] = {"domain_suffix", "domain_keyword", "domain_exact", "ip_cidr"};

ConditionType read_condition_type(const json::Ordered& value) {
  return static_cast<ConditionType>(json::as_variant_index(value, kTypeNames));
}

}  // namespace

// The index is not range-checked, so only declared enum values may be passed.
std::string_view to_string(RuleAction action) { return kActionNames[static_cast<int>(action)]; }
std::string_view to_string(ConditionType type) { return kTypeNames[static_cast<int>(type)]; }

bool is_ip_range(std::string_view value) {
  value = text::trim(value);
  const auto slash = value.find('/');
  // inet_pton needs a terminated string, which a view does not promise. Without a slash, substr
  // receives npos and takes the whole value.
  const std::string address(value.substr(0, slash));
  unsigned char bytes[16];
  unsigned max_bits = 0;
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    max_bits = 32;
  } else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    max_bits = 128;
  } else {
    return false;
  }
  if (slash == std::string_view::npos) return true;
  // The length is plain decimal without leading zeros, as the engine reads it.
  const auto length = value.substr(slash + 1);
  // At most three digits also keeps the sum below 1000, so it cannot overflow; "/0" passes, "/08"
  // does not.
  if (length.empty() || length.size() > 3 || (length.size() > 1 && length.front() == '0')) return false;
  unsigned bits = 0;
  for (char c : length) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  return bits <= max_bits;
}

std::expected<void, std::string> check_rule_values(const RoutingRule& rule) {
  for (const auto& condition : rule.conditions) {
    // An accepted value is stored as given: is_ip_range trims only its own view, so surrounding
    // white space stays in the rule.
    if (condition.type == ConditionType::IpCidr && !condition.value.empty() && !is_ip_range(condition.value)) {
      return std::unexpected(fmt::format("Invalid IP range: {}", condition.value));
    }
  }
  return {};
}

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

RuleAction read_rule_action(const json::Ordered& value) {
  // The position found in kActionNames becomes the enum value, so "block" at index 2 reads as
  // Block; an unknown text throws before the cast.
  return static_cast<RuleAction>(json::as_variant_index(value, kActionNames));
}

RuleCondition read_rule_condition(const json::Ordered& value) {
  static constexpr auto kFields = std::to_array<json::Field<RuleCondition>>({
      {"type", true, json::set_with<&RuleCondition::type, read_condition_type>},
      {"value", true, json::set_text<&RuleCondition::value>},
  });
  return json::read_struct(value, "RuleCondition", kFields);
}

RoutingRule read_routing_rule(const json::Ordered& value) {
  // The flag in each row says whether the key is required. Row order decides which missing key is
  // reported, so an empty object is reported as lacking `id`.
  static constexpr auto kFields = std::to_array<json::Field<RoutingRule>>({
      {"id", true, json::set_text<&RoutingRule::id>},
      {"name", true, json::set_text<&RoutingRule::name>},
      {"enabled", true, json::set_flag<&RoutingRule::enabled>},
      {"action", true, json::set_with<&RoutingRule::action, read_rule_action>},
      {"conditions", true, json::set_list<&RoutingRule::conditions, read_rule_condition>},
      {"preset_id", false, json::set_opt_text<&RoutingRule::preset_id>},
  });
  return json::read_struct(value, "RoutingRule", kFields);
}

RoutingConfig read_routing_config(const json::Ordered& value) {
  static constexpr auto kFields = std::to_array<json::Field<RoutingConfig>>({
      {"rules", true, json::set_list<&RoutingConfig::rules, read_routing_rule>},
  });
  return json::read_struct(value, "RoutingConfig", kFields);
}

std::expected<RoutingRule, std::string> routing_rule_from_json(const json::Ordered& value) {
  // The nested readers throw; read_value turns that into the returned error text, so callers of
  // this form need no try block.
  return json::read_value<RoutingRule>(value, read_routing_rule);
}
std::expected<RoutingConfig, std::string> routing_config_from_json(const json::Ordered& value) {
  return json::read_value<RoutingConfig>(value, read_routing_config);
}

std::expected<RoutingConfig, std::string> get_routing_config(const host::Host& app) {
  auto dir = config::ensure_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return config::read_json<RoutingConfig>(*dir / kRoutingFileName);
}

// Overwrites the whole document. A caller that changes rules it read earlier must hold
// routing_lock() across both steps, as modify_rules does, or it can undo someone else's change.
std::expected<void, std::string> save_routing_config(const host::Host& app, const RoutingConfig& config) {
  auto dir = config::ensure_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto path = *dir / kRoutingFileName;
  (void)config::read_json<RoutingConfig>(path);
  return config::write_json(path, config);
}

}  // namespace zentor::routing
