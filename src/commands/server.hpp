// Command bodies of the server store: list_servers, add_server, update_server,
// delete_server. Arguments as the front end sends them ("server": a server
// object with snake_case keys; "id": text); replies null or the server list.
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

Reply list_servers_command(const Call& call);
Reply add_server_command(const Call& call);
Reply update_server_command(const Call& call);
Reply delete_server_command(const Call& call);

}  // namespace zentor::commands
