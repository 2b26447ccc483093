// The routing commands. list_routing_rules replies the stored rules and
// get_preset_rulesets the built-in presets. The rule operations take "rule" (a
// rule object with snake_case keys), "id", "ids" (array of text) or
// "presetId", and each replies null on success.
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

Reply list_routing_rules_command(const Call& call);
Reply get_preset_rulesets_command(const Call& call);
Reply add_routing_rule_command(const Call& call);
Reply update_routing_rule_command(const Call& call);
Reply delete_routing_rule_command(const Call& call);
Reply reorder_routing_rules_command(const Call& call);
Reply activate_preset_command(const Call& call);
Reply deactivate_preset_command(const Call& call);
Reply apply_preset_ruleset_command(const Call& call);
Reply deactivate_all_presets_and_rules_command(const Call& call);

}  // namespace zentor::commands
