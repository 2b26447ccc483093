/*
 * Adapts the connection requests to the core flows: an argument is read where one is needed, the
 * flow runs on the shared services, and done turns its result into the reply.
 */
#include "commands/connection.hpp"

#include "core/connection_flow.hpp"

namespace zentor::commands {

Reply connect_command(const Call& call) {
  auto id = arg_string(call, "serverId");
  // A bad id ends the command before the flow starts, so an existing connection is left as it was.
  if (!id) return std::unexpected(id.error());
  return done(core::connect(call.app, call.services, *id));
}

Reply disconnect_command(const Call& call) { return done(core::disconnect(call.app, call.services)); }

Reply switch_server_command(const Call& call) {
  auto id = arg_string(call, "serverId");
  if (!id) return std::unexpected(id.error());
  return done(core::switch_server(call.app, call.services, *id));
}

Reply reload_config_command(const Call& call) { return done(core::reload_config(call.app, call.services)); }

}  // namespace zentor::commands
