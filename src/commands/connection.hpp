// The connection commands: connect {serverId}, disconnect, switch_server
// {serverId} and reload_config, each a task of the runtime that runs the core
// flow (core/connection_flow.hpp) and replies null or the flow's error text.
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

Reply connect_command(const Call& call);
Reply disconnect_command(const Call& call);
Reply switch_server_command(const Call& call);
Reply reload_config_command(const Call& call);

}  // namespace zentor::commands
