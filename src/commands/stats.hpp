// The cumulative statistics' commands (the services' statistics, opened by the
// setup hook): get_cumulative_stats (total_upload, total_download, sessions
// oldest first) and reset_stats (null).
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

Reply get_cumulative_stats_command(const Call& call);
Reply reset_stats_command(const Call& call);

}  // namespace zentor::commands
