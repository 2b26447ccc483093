/*
 * Edits the stored rule list by passing a small change function to modify_rules, which loads the
 * list, applies the change and saves it under one lock. Errors travel back as text, and a failing
 * change leaves the file as it was. Applying or activating a preset has a second step, switching
 * the settings to rule mode, which runs only after the rules were saved. The rules' preset_id
 * marks what a preset brought in, and the deactivating operations rely on it.
 */
#include "routing/operations.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "routing/presets.hpp"
#include "utils/uuid.hpp"

namespace zentor::routing {
namespace {

using Change = std::function<std::expected<void, std::string>(std::vector<RoutingRule>&)>;

// One read-change-save of "routing.json" under routing_lock. A change that
// fails ends the operation with nothing written.
std::expected<void, std::string> modify_rules(const host::Host& app, const Change& change) {
  // The mutex is not recursive, so a change function must not call another operation of this
  // group; it would block on its own thread.
  std::lock_guard guard(routing_lock());
  auto config = get_routing_config(app);
  if (!config) return std::unexpected(config.error());
  if (auto changed = change(config->rules); !changed) return changed;
  return save_routing_config(app, *config);
}

std::expected<PresetRuleset, std::string> find_preset(const std::string& preset_id) {
  for (auto& preset : get_preset_rulesets()) {
    // Moving out of the loop variable is fine because the list is a fresh temporary that belongs
    // to this call.
    if (preset.id == preset_id) return std::move(preset);
  }
  return std::unexpected(fmt::format("Preset '{}' not found", preset_id));
}

// Sets routing_mode to `rules`; with `always`, saves even when it already was.
std::expected<void, std::string> switch_to_rules(const host::Host& app, bool always) {
  auto saved = config::modify_config(app, [always](config::AppConfig& settings) {
    bool differs = settings.routing_mode != config::RoutingMode::Rules;
    settings.routing_mode = config::RoutingMode::Rules;
    // The returned flag tells modify_config whether to save; the mode is assigned either way.
    return always || differs;
  });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

bool carries(const RoutingRule& rule, const std::string& preset_id) {
  return rule.preset_id && *rule.preset_id == preset_id;
}

}  // namespace

std::mutex& routing_lock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

std::expected<void, std::string> add_rule(const host::Host& app, const RoutingRule& rule) {
  // Checked before the lock is taken and the file read, so a bad range is reported even when the
  // id is also taken.
  if (auto values = check_rule_values(rule); !values) return values;
  return modify_rules(app, [&](std::vector<RoutingRule>& rules) -> std::expected<void, std::string> {
    for (const auto& r : rules) {
      if (r.id == rule.id) return std::unexpected(fmt::format("Rule with id '{}' already exists", rule.id));
    }
    rules.push_back(rule);
    return {};
  });
}

std::expected<void, std::string> update_rule(const host::Host& app, const RoutingRule& rule) {
  if (auto values = check_rule_values(rule); !values) return values;
  return modify_rules(app, [&](std::vector<RoutingRule>& rules) -> std::expected<void, std::string> {
    for (auto& r : rules) {
      if (r.id == rule.id) {
        r = rule;
        return {};
      }
    }
    return std::unexpected(fmt::format("Rule '{}' not found", rule.id));
  });
}

std::expected<void, std::string> delete_rule(const host::Host& app, const std::string& id) {
  return modify_rules(app, [&](std::vector<RoutingRule>& rules) -> std::expected<void, std::string> {
    // Zero removals is an error, so deleting the same id a second time fails.
    if (std::erase_if(rules, [&](const RoutingRule& r) { return r.id == id; }) == 0) {
      return std::unexpected(fmt::format("Rule '{}' not found", id));
    }
    return {};
  });
}

std::expected<void, std::string> reorder_rules(const host::Host& app, const std::vector<std::string>& ids) {
  return modify_rules(app, [&](std::vector<RoutingRule>& rules) -> std::expected<void, std::string> {
    // Marks by stored position which rules have been placed. With a, b, c, d stored and ids c, a,
    // c, the second c is skipped, taken ends as true, false, true, false, and the result is c, a,
    // b, d.
    std::vector<bool> taken(rules.size(), false);
    std::vector<RoutingRule> reordered;
    reordered.reserve(rules.size());
    std::set<std::string> named;
    for (const auto& id : ids) {
      if (!named.insert(id).second) continue;
      bool found = false;
      // A hand-edited file may hold one id twice: every such rule moves, so
      // none is lost.
      for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].id == id) {
          // Copied rather than moved, because the passes for later ids still compare this rule's
          // id.
          reordered.push_back(rules[i]);
          taken[i] = found = true;
        }
      }
      if (!found) return std::unexpected(fmt::format("Rule '{}' not found during reorder", id));
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
      // All id comparisons are over by now, so the remaining rules can be moved.
      if (!taken[i]) reordered.push_back(std::move(rules[i]));
    }
    rules = std::move(reordered);
    return {};
  });
}

std::expected<void, std::string> apply_preset(const host::Host& app, const std::string& preset_id) {
  auto preset = find_preset(preset_id);
  if (!preset) return std::unexpected(preset.error());
  auto saved = modify_rules(app, [&](std::vector<RoutingRule>& rules) -> std::expected<void, std::string> {
    // Drops the user's own rules too. With preset_id cleared the new ones count as ordinary rules:
    // deactivate_preset does not match them, and deactivate_all_presets_and_rules disables them
    // instead of removing them.
    rules = preset->rules;
    for (auto& r : rules) r.preset_id.reset();
    return {};
  });
  if (!saved) return saved;
  return switch_to_rules(app, /*always=*/true);
}

std::expected<void, std::string> activate_preset(const host::Host& app, const std::string& preset_id) {
  auto preset = find_preset(preset_id);
  if (!preset) return std::unexpected(preset.error());
  auto saved = modify_rules(app, [&](std::vector<RoutingRule>& rules) -> std::expected<void, std::string> {
    // Removing the earlier copies first makes activation repeatable: a second call replaces them
    // instead of doubling them. Rules of other presets and the user's own keep their order.
    std::erase_if(rules, [&](const RoutingRule& r) { return carries(r, preset_id); });
    for (const auto& r : preset->rules) {
      RoutingRule copy = r;
      // The preset's own ids may already be in the list through apply_preset, so each copy gets a
      // new one. Activating again therefore changes the ids, and an id remembered from before no
      // longer finds its rule.
      copy.id = preset_id + "-" + uuid::new_v4();
      copy.preset_id = preset_id;
      rules.push_back(std::move(copy));
    }
    return {};
  });
  if (!saved) return saved;
  return switch_to_rules(app, /*always=*/false);
}

std::expected<void, std::string> deactivate_preset(const host::Host& app, const std::string& preset_id) {
  return modify_rules(app, [&](std::vector<RoutingRule>& rules) -> std::expected<void, std::string> {
    std::erase_if(rules, [&](const RoutingRule& r) { return carries(r, preset_id); });
    return {};
  });
}

std::expected<void, std::string> deactivate_all_presets_and_rules(const host::Host& app) {
  return modify_rules(app, [](std::vector<RoutingRule>& rules) -> std::expected<void, std::string> {
    // Removal comes first, so the loop below reaches just the rules without a preset and keeps
    // them, switched off.
    std::erase_if(rules, [](const RoutingRule& r) { return r.preset_id.has_value(); });
    for (auto& r : rules) r.enabled = false;
    return {};
  });
}

}  // namespace zentor::routing
