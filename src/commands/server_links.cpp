/*
 * Imports one server from a share link: parse, store, then warn about what was lost, each step
 * running only if the one before succeeded.
 */
#include "commands/server_links.hpp"

#include <fmt/ranges.h>

#include "server/links.hpp"
#include "server/store.hpp"
#include "utils/log.hpp"

namespace zentor::commands {

Reply add_server_manual_command(const Call& call) {
  auto link = arg_string(call, "vlessLink");
  if (!link) return std::unexpected(std::move(link.error()));
  auto server = server::parse_link(*link);
  if (!server) return std::unexpected(std::move(server.error()));
  if (auto added = server::add_server(call.app, *server); !added) return std::unexpected(std::move(added.error()));
  // Comes after the store has accepted the server, so the warning never reports a failed import.
  // Lost attributes do not fail the command.
  if (auto dropped = server::dropped_link_attributes(*link); !dropped.empty()) {
    log::warn("zentor_lib::commands::server", "Server '{}' was imported without {}, which the program does not keep",
              server->name, fmt::join(dropped, ", "));
  }
  return server::to_json(*server);
}

}  // namespace zentor::commands
