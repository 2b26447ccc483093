// The command check_for_updates: asks the product's web site for the latest
// release (update/check.hpp). A task command: it waits on the network.
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

// No arguments. Replies {"current_version", "latest_version", "download_url"}
// when a newer release exists, null when this build is current, or the
// check's error text.
Reply check_for_updates(const Call& call);

}  // namespace zentor::commands
