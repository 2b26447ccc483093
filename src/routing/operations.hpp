// The operations that change the rule list in "routing.json", and the preset
// operations that also switch the settings' routing mode to `rules`.
//
// Each holds `routing_lock()` from its read of "routing.json" to the end of its
// save, so concurrent callers (commands, the tray) never lose each other's
// change. The settings change of the preset operations comes after that lock is
// released and goes through `config::modify_config`, so the two locks are never
// held together and a concurrent settings change (such as connect saving the
// last server) is not lost. "routing.json" is saved before the settings; a
// settings failure is returned with the rules already saved.
//
// Ids are compared as exact text. Texts: "Rule with id '{}' already exists",
// "Rule '{}' not found", "Rule '{}' not found during reorder",
// "Preset '{}' not found"; the store's and the settings' texts unchanged.
// None of these touch a running engine. Any thread.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "routing/model.hpp"

namespace zentor::routing {

std::mutex& routing_lock();

// Appends the rule unchanged; refused when its id is taken, or first, with
// check_rule_values's text, when an ip_cidr value is no address range.
std::expected<void, std::string> add_rule(const host::Host& app, const RoutingRule& rule);
// Replaces the first rule with that id, in its place, by the whole rule; an
// ip_cidr value that is no address range is refused first, as by add_rule.
std::expected<void, std::string> update_rule(const host::Host& app, const RoutingRule& rule);
// Removes every rule with that id.
std::expected<void, std::string> delete_rule(const host::Host& app, const std::string& id);
// The rules named come first, in the order given (an id named twice counts at
// its first place), then the rules not named, in their stored order. An id that
// names no rule fails and nothing is written.
std::expected<void, std::string> reorder_rules(const host::Host& app, const std::vector<std::string>& ids);
// Replaces every rule by the preset's own rules (their table ids, no
// preset_id), then saves the settings with routing_mode `rules`, always.
std::expected<void, std::string> apply_preset(const host::Host& app, const std::string& preset_id);
// Replaces the rules carrying that preset_id by fresh copies of the preset's
// rules at the end of the list ("{preset}-{uuid}" ids, preset_id set), then
// sets routing_mode to `rules` when it is another (saving only then).
std::expected<void, std::string> activate_preset(const host::Host& app, const std::string& preset_id);
// Removes the rules carrying that preset_id and saves, also when none did; the
// id is not looked up among the presets.
std::expected<void, std::string> deactivate_preset(const host::Host& app, const std::string& preset_id);
// Removes every rule with a preset_id, disables the others and saves.
std::expected<void, std::string> deactivate_all_presets_and_rules(const host::Host& app);

}  // namespace zentor::routing
