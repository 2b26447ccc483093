/*
 * Gathers one report from the live connection, the engine supervisor and the tools in the seams,
 * writes it to disk and replies where it went.
 */
#include "commands/diagnostics.hpp"

#include "diagnostics/report.hpp"
#include "utils/utf8.hpp"

namespace zentor::commands {

Reply run_diagnostics(const Call& call) {
  const auto& seams = call.services.seams;
  auto report = diagnostics::gather_report(call.app, &call.services.connection, &call.services.supervisor,
                                           diagnostics::echo_service(seams.echo_service), *seams.tools, *seams.runner);
  auto path = diagnostics::write_report(call.app, report);
  if (!path) return std::unexpected(path.error());
  // A path may hold bytes that are not UTF-8, while JSON text must be UTF-8, so such bytes are
  // replaced in the reply.
  return json::Ordered(utf8::lossy(path->string()));
}

}  // namespace zentor::commands
