// The activity log's commands (the services' log, opened by the setup hook):
// get_logs (entries newest first), clear_logs (null), export_logs (one string).
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

Reply get_logs_command(const Call& call);
Reply clear_logs_command(const Call& call);
Reply export_logs_command(const Call& call);

}  // namespace zentor::commands
