// Command bodies of the cumulative statistics, through the shared state
// StatsState: get_cumulative_stats (total_upload, total_download, sessions
// oldest first) and reset_stats (null).
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

Reply get_cumulative_stats_command(const json::Ordered& args, shell::AppHandle& app);
Reply reset_stats_command(const json::Ordered& args, shell::AppHandle& app);

}  // namespace zentor::commands
