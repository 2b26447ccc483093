/*
 * Connects the router to the routing layer. Handlers that take an argument read it first and
 * return the helper's error text if that fails, so the routing operation runs only on input that
 * could be read. Operations without a result go through done, while the two list commands build a
 * JSON answer themselves.
 */
#include "commands/routing.hpp"

#include "routing/model.hpp"
#include "routing/operations.hpp"
#include "routing/presets.hpp"

namespace zentor::commands {
namespace {

using PresetOperation = std::expected<void, std::string> (*)(const host::Host&, const std::string&);

// Shared body of the three commands that act on a single preset; they differ only in `op`, which
// must match PresetOperation exactly. The id is only checked to be text here, and what an unknown
// one means is up to `op`.
Reply with_preset(const Call& call, PresetOperation op) {
  auto preset_id = arg_string(call, "presetId");
  if (!preset_id) return std::unexpected(preset_id.error());
  return done(op(call.app, *preset_id));
}

}  // namespace

Reply list_routing_rules_command(const Call& call) {
  auto config = routing::get_routing_config(call.app);
  if (!config) return std::unexpected(config.error());
  return routing::to_json(config->rules);
}

Reply get_preset_rulesets_command(const Call&) {
  // Starting from an array makes an empty list reply [] where a default JSON value would reply
  // null.
  json::Ordered list = json::Ordered::array();
  for (const auto& preset : routing::get_preset_rulesets()) list.push_back(routing::to_json(preset));
  return list;
}

Reply add_routing_rule_command(const Call& call) {
  auto rule = arg_record<routing::RoutingRule>(call, "rule", routing::read_routing_rule);
  if (!rule) return std::unexpected(rule.error());
  return done(routing::add_rule(call.app, *rule));
}

Reply update_routing_rule_command(const Call& call) {
  auto rule = arg_record<routing::RoutingRule>(call, "rule", routing::read_routing_rule);
  if (!rule) return std::unexpected(rule.error());
  return done(routing::update_rule(call.app, *rule));
}

Reply delete_routing_rule_command(const Call& call) {
  auto id = arg_string(call, "id");
  if (!id) return std::unexpected(id.error());
  return done(routing::delete_rule(call.app, *id));
}

Reply reorder_routing_rules_command(const Call& call) {
  auto ids = arg_string_list(call, "ids");
  if (!ids) return std::unexpected(ids.error());
  return done(routing::reorder_rules(call.app, *ids));
}

Reply activate_preset_command(const Call& call) { return with_preset(call, routing::activate_preset); }

Reply deactivate_preset_command(const Call& call) { return with_preset(call, routing::deactivate_preset); }

Reply apply_preset_ruleset_command(const Call& call) { return with_preset(call, routing::apply_preset); }

Reply deactivate_all_presets_and_rules_command(const Call& call) {
  return done(routing::deactivate_all_presets_and_rules(call.app));
}

}  // namespace zentor::commands
