// Routing rules: the records of "routing.json", their JSON forms, and the two
// store operations through which every routing operation and the engine read
// and write the rules.
//
// JSON forms: a rule is {"id","name","enabled","action","conditions"[,"preset_id"]}
// in that order, "preset_id" left out when there is none; a condition is
// {"type","value"}; the document is {"rules":[...]}. Readers accept keys in any
// order, ignore unknown keys, and read "preset_id" absent or null as none.
// Reader messages: "missing field `id`" (a rule's keys examined in the order id,
// name, enabled, action, conditions), "duplicate field `k`" (from the strict
// parser), "unknown variant `x`, expected one of `a`, `b`, ...",
// "invalid type: ..., expected ...".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "config/storage.hpp"
#include "host/host.hpp"
#include "utils/json.hpp"

namespace zentor::routing {

enum class RuleAction { Proxy, Direct, Block };
enum class ConditionType { DomainSuffix, DomainKeyword, DomainExact, IpCidr };

// Lower-case JSON texts: "global", "proxy", "domain_suffix" ...
std::string_view to_string(RuleAction action);
std::string_view to_string(ConditionType type);

struct RuleCondition {
  ConditionType type = ConditionType::DomainSuffix;
  std::string value;
  bool operator==(const RuleCondition&) const = default;
};

struct RoutingRule {
  std::string id;
  std::string name;
  bool enabled = true;
  RuleAction action = RuleAction::Proxy;
  std::vector<RuleCondition> conditions;
  std::optional<std::string> preset_id;
  bool operator==(const RoutingRule&) const = default;
};

struct RoutingConfig {
  std::vector<RoutingRule> rules;
  bool operator==(const RoutingConfig&) const = default;
};

// Built afresh on every call of get_preset_rulesets (presets.hpp); never read.
struct PresetRuleset {
  std::string id;
  std::string name;
  std::string description;
  std::vector<RoutingRule> rules;
};

// Whether an ip_cidr value names an address range the engine can match: an
// IPv4 or IPv6 address in prefix notation, or an address alone (all its bits),
// white space at both ends aside. The empty value is no range.
bool is_ip_range(std::string_view value);

// The rule's values as add_rule and update_rule accept them: an ip_cidr value
// that is neither empty nor an address range fails with "Invalid IP range:
// {value}" (the first such value, as given). Other values are not examined.
std::expected<void, std::string> check_rule_values(const RoutingRule& rule);

json::Ordered to_json(const RuleCondition& condition);
json::Ordered to_json(const RoutingRule& rule);
json::Ordered to_json(const RoutingConfig& config);
json::Ordered to_json(const PresetRuleset& preset);
json::Ordered to_json(const std::vector<RoutingRule>& rules);

// Throwing readers (json::ReadError with the message), for use inside other
// records' readers.
RuleAction read_rule_action(const json::Ordered& value);
RuleCondition read_rule_condition(const json::Ordered& value);
RoutingRule read_routing_rule(const json::Ordered& value);
RoutingConfig read_routing_config(const json::Ordered& value);

// Non-throwing readers: the record or the reader message.
std::expected<RoutingRule, std::string> routing_rule_from_json(const json::Ordered& value);
std::expected<RoutingConfig, std::string> routing_config_from_json(const json::Ordered& value);

inline constexpr const char* kRoutingFileName = "routing.json";

// The rules of "routing.json": no rules when the file is missing or does not
// parse; the store's error text when the folder cannot be made or the file
// cannot be read. Takes no lock.
std::expected<RoutingConfig, std::string> get_routing_config(const host::Host& app);

// Replaces "routing.json" with the whole config (after a read whose outcome is
// ignored, which only produces the store's log records). Returns the store's
// error text on failure; the previous file then stays in place.
std::expected<void, std::string> save_routing_config(const host::Host& app, const RoutingConfig& config);

}  // namespace zentor::routing

template <>
struct zentor::config::StoreRecord<zentor::routing::RoutingConfig> {
  static constexpr std::string_view type_name = "zentor_lib::routing::RoutingConfig";
  static routing::RoutingConfig default_value() { return {}; }
  static routing::RoutingConfig read(const json::Ordered& doc) { return routing::read_routing_config(doc); }
  static json::Ordered write(const routing::RoutingConfig& value) { return routing::to_json(value); }
};
