// The four built-in routing presets, fixed in the program.
#pragma once

#include <vector>

#include "routing/model.hpp"

namespace zentor::routing {

// A new list on every call, in this order: "china-direct", "russian-direct",
// "block-ads", "bypass-lan". Every rule is enabled and has no preset_id.
// Cannot fail; any thread.
std::vector<PresetRuleset> get_preset_rulesets();

}  // namespace zentor::routing
