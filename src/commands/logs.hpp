// Command bodies of the activity log, through the shared state LogState:
// get_logs (entries newest first), clear_logs (null), export_logs (one string).
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

Reply get_logs_command(const json::Ordered& args, shell::AppHandle& app);
Reply clear_logs_command(const json::Ordered& args, shell::AppHandle& app);
Reply export_logs_command(const json::Ordered& args, shell::AppHandle& app);

}  // namespace zentor::commands
