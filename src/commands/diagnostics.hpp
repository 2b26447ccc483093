// The command run_diagnostics: gathers the diagnostics report (connection,
// engine, local ports and proxies, engine configuration and output, system
// proxy) and writes it to a new file in the folder "diagnostics" of the data
// folder. A task command: the probes block for seconds at most.
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

// No arguments. Replies the written file's complete path as text, or one of the
// write errors of diagnostics::write_report.
Reply run_diagnostics(const Call& call);

}  // namespace zentor::commands
