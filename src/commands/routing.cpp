#include "commands/routing.hpp"

#include "routing/operations.hpp"

namespace zentor::commands {
namespace {

using PresetOperation = std::expected<void, std::string> (*)(const host::Host&, const std::string&);

Reply with_preset(const json::Ordered& args, shell::AppHandle& app, std::string_view command, PresetOperation op) {
  auto preset_id = arg_string(args, command, "presetId");
  if (!preset_id) return std::unexpected(preset_id.error());
  return done(op(app, *preset_id));
}

}  // namespace

Reply add_routing_rule_command(const json::Ordered& args, shell::AppHandle& app) {
  auto rule = arg_record<routing::RoutingRule>(args, "add_routing_rule", "rule", routing::read_routing_rule);
  if (!rule) return std::unexpected(rule.error());
  return done(routing::add_rule(app, *rule));
}

Reply update_routing_rule_command(const json::Ordered& args, shell::AppHandle& app) {
  auto rule = arg_record<routing::RoutingRule>(args, "update_routing_rule", "rule", routing::read_routing_rule);
  if (!rule) return std::unexpected(rule.error());
  return done(routing::update_rule(app, *rule));
}

Reply delete_routing_rule_command(const json::Ordered& args, shell::AppHandle& app) {
  auto id = arg_string(args, "delete_routing_rule", "id");
  if (!id) return std::unexpected(id.error());
  return done(routing::delete_rule(app, *id));
}

Reply reorder_routing_rules_command(const json::Ordered& args, shell::AppHandle& app) {
  auto ids = arg_string_list(args, "reorder_routing_rules", "ids");
  if (!ids) return std::unexpected(ids.error());
  return done(routing::reorder_rules(app, *ids));
}

Reply activate_preset_command(const json::Ordered& args, shell::AppHandle& app) {
  return with_preset(args, app, "activate_preset", routing::activate_preset);
}

Reply deactivate_preset_command(const json::Ordered& args, shell::AppHandle& app) {
  return with_preset(args, app, "deactivate_preset", routing::deactivate_preset);
}

Reply apply_preset_ruleset_command(const json::Ordered& args, shell::AppHandle& app) {
  return with_preset(args, app, "apply_preset_ruleset", routing::apply_preset);
}

Reply deactivate_all_presets_and_rules_command(const json::Ordered&, shell::AppHandle& app) {
  return done(routing::deactivate_all_presets_and_rules(app));
}

}  // namespace zentor::commands
