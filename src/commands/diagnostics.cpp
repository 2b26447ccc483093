#include "commands/diagnostics.hpp"

#include "commands/connection_state.hpp"
#include "commands/sidecar_commands.hpp"
#include "diagnostics/report.hpp"
#include "utils/utf8.hpp"

namespace zentor::commands {

Reply run_diagnostics(const json::Ordered&, shell::AppHandle& app) {
  auto connection = arg_state<ConnectionStateWrapper>(app, "run_diagnostics", "connectionState");
  if (!connection) return std::unexpected(connection.error());
  auto sidecar = arg_state<SidecarState>(app, "run_diagnostics", "sidecarState");
  if (!sidecar) return std::unexpected(sidecar.error());
  auto report = diagnostics::gather_report(app, &(*connection)->manager, &(*sidecar)->manager);
  auto path = diagnostics::write_report(app, report);
  if (!path) return std::unexpected(path.error());
  return json::Ordered(utf8::lossy(path->string()));
}

}  // namespace zentor::commands
