/*
 * Exposes the engine supervisor and the TUN capability checks as commands. Start, stop, restart
 * and status all go to the one supervisor in the services, whose errors are turned into text for
 * the reply. The capability commands call the core functions directly.
 */
#include "commands/sidecar_commands.hpp"

#include "core/elevation.hpp"

namespace zentor::commands {

json::Ordered status_response(const core::SidecarStatus& status) {
  json::Ordered reply = json::Ordered::object();
  reply["status"] = std::string(status.name());
  // The member is written in either case, so readers can rely on the key: it holds the message for
  // kind Error and null otherwise.
  reply["error"] = status.kind == core::SidecarStatus::Kind::Error ? json::Ordered(status.message) : json::Ordered();
  return reply;
}

Reply start_sidecar(const Call& call) {
  auto path = arg_opt_string(call, "configPath");
  if (!path) return std::unexpected(path.error());
  // Both arguments are read before the supervisor is called, so a bad `tunMode` leaves the engine
  // untouched.
  auto tun = arg_flag(call, "tunMode");
  if (!tun) return std::unexpected(tun.error());
  auto started = call.services.supervisor.start(call.app, *path, *tun);
  if (!started) return std::unexpected(started.error().message());
  return json::Ordered("Sidecar started");
}

Reply stop_sidecar(const Call& call) {
  auto stopped = call.services.supervisor.stop();
  if (!stopped) return std::unexpected(stopped.error().message());
  return json::Ordered("Sidecar stopped");
}

Reply restart_sidecar(const Call& call) {
  auto path = arg_opt_string(call, "configPath");
  if (!path) return std::unexpected(path.error());
  auto restarted = call.services.supervisor.restart(call.app, *path);
  if (!restarted) return std::unexpected(restarted.error().message());
  return json::Ordered("Sidecar restarted");
}

Reply sidecar_status(const Call& call) { return status_response(call.services.supervisor.status()); }

Reply verify_sidecar_integrity(const Call&) { return json::Ordered(std::string(kIntegrityNotAvailable)); }

Reply check_tun_capability(const Call& call) {
  auto capable = core::check_tun_capability(call.app);
  if (!capable) return std::unexpected(capable.error());
  return json::Ordered(*capable);
}

Reply ensure_tun_capability(const Call& call) {
  // The runner is dereferenced without a check, so the services must have one set before this
  // command runs.
  auto ensured = core::ensure_tun_capability(call.app, *call.services.seams.runner);
  if (!ensured) return std::unexpected(ensured.error());
  return json::Ordered();
}

}  // namespace zentor::commands
