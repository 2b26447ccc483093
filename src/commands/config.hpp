// Command bodies of the settings: get_config and update_config (main thread).
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

// Replies the settings record (compact, keys in record order).
Reply get_config_command(const Call& call);
// Takes `config` (a whole settings record); a record that does not read fails
// with the invalid-args text before anything is written. Replies null.
Reply update_config_command(const Call& call);

}  // namespace zentor::commands
