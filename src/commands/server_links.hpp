// Command body of add_server_manual (a task of the runtime).
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

// Takes `vlessLink` (a share link of any supported scheme despite its name),
// parses it and appends the new server to the store. Replies the new server;
// fails with the link parser's or the store's text unchanged, storing nothing.
// The link and the parser's text (which quotes the link) are never logged.
Reply add_server_manual_command(const Call& call);

}  // namespace zentor::commands
