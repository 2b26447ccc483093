// Command bodies of the favourites: toggle_favorite and reorder_favorites.
// Both are task commands and reply null on success.
//
// toggle_favorite {"id": text}: turns the server's `favorite` over through the
// store's locked change; "Server {} not found" when no server has the id.
//
// reorder_favorites {"ids": [text]}: under the servers lock, rewrites
// "servers.json" with the favourites first (those named, in the order named, an
// id given twice counting at its first place; then the unnamed ones in stored
// order), then every other server in stored order. An id naming a server that
// is not a favourite is passed over. The first id that names no server fails
// with "Server '{}' not found during reorder" and nothing is written. No field
// of any server changes.
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

Reply toggle_favorite_command(const Call& call);
Reply reorder_favorites_command(const Call& call);

}  // namespace zentor::commands
