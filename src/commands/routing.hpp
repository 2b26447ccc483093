// Command bodies of the routing rule operations. Arguments: "rule" (a rule
// object with snake_case keys), "id", "ids" (array of text), "presetId".
// Each replies null on success. (list_routing_rules and get_preset_rulesets
// live with the routing model's commands.)
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

Reply add_routing_rule_command(const json::Ordered& args, shell::AppHandle& app);
Reply update_routing_rule_command(const json::Ordered& args, shell::AppHandle& app);
Reply delete_routing_rule_command(const json::Ordered& args, shell::AppHandle& app);
Reply reorder_routing_rules_command(const json::Ordered& args, shell::AppHandle& app);
Reply activate_preset_command(const json::Ordered& args, shell::AppHandle& app);
Reply deactivate_preset_command(const json::Ordered& args, shell::AppHandle& app);
Reply apply_preset_ruleset_command(const json::Ordered& args, shell::AppHandle& app);
Reply deactivate_all_presets_and_rules_command(const json::Ordered& args, shell::AppHandle& app);

}  // namespace zentor::commands
