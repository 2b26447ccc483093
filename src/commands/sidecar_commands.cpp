#include "commands/sidecar_commands.hpp"

#include "commands/connection.hpp"
#include "commands/connection_state.hpp"
#include "core/elevation.hpp"

namespace zentor::commands {
namespace {

std::expected<std::shared_ptr<SidecarState>, std::string> sidecar_state(shell::AppHandle& app,
                                                                       std::string_view command) {
  return arg_state<SidecarState>(app, command, "sidecarState");
}

// A boolean that may be null or missing (false).
std::expected<bool, std::string> arg_flag(const json::Ordered& args, std::string_view command,
                                          std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return false;
  return arg_bool(args, command, key);
}

}  // namespace

namespace {
core::SidecarManager::Options with_connection_loss(core::SidecarManager::Options options) {
  if (!options.engine_lost) {
    options.engine_lost = [](host::Host& app) {
      if (connection_lost(app)) return;
      // A connection that already ended in Error was told so once.
      auto wrapper = app.state<ConnectionStateWrapper>();
      if (wrapper && wrapper->manager.get_state().kind() == core::ConnectionState::Kind::Error) return;
      app.emit("connection-state-changed", "Error");
    };
  }
  return options;
}
}  // namespace

SidecarState::SidecarState() : SidecarState(core::SidecarManager::Options{}) {}
SidecarState::SidecarState(core::SidecarManager::Options options) : manager(with_connection_loss(std::move(options))) {}

json::Ordered status_response(const core::SidecarStatus& status) {
  json::Ordered reply = json::Ordered::object();
  reply["status"] = std::string(status.name());
  reply["error"] = status.kind == core::SidecarStatus::Kind::Error ? json::Ordered(status.message) : json::Ordered();
  return reply;
}

Reply start_sidecar(const json::Ordered& args, shell::AppHandle& app) {
  constexpr std::string_view name = "start_sidecar";
  auto state = sidecar_state(app, name);
  if (!state) return std::unexpected(state.error());
  auto path = arg_opt_string(args, name, "configPath");
  if (!path) return std::unexpected(path.error());
  auto tun = arg_flag(args, name, "tunMode");
  if (!tun) return std::unexpected(tun.error());
  auto started = (*state)->manager.start(app, *path, *tun);
  if (!started) return std::unexpected(started.error().message());
  return json::Ordered("Sidecar started");
}

Reply stop_sidecar(const json::Ordered&, shell::AppHandle& app) {
  auto state = sidecar_state(app, "stop_sidecar");
  if (!state) return std::unexpected(state.error());
  auto stopped = (*state)->manager.stop();
  if (!stopped) return std::unexpected(stopped.error().message());
  return json::Ordered("Sidecar stopped");
}

Reply restart_sidecar(const json::Ordered& args, shell::AppHandle& app) {
  constexpr std::string_view name = "restart_sidecar";
  auto state = sidecar_state(app, name);
  if (!state) return std::unexpected(state.error());
  auto path = arg_opt_string(args, name, "configPath");
  if (!path) return std::unexpected(path.error());
  auto restarted = (*state)->manager.restart(app, *path);
  if (!restarted) return std::unexpected(restarted.error().message());
  return json::Ordered("Sidecar restarted");
}

Reply sidecar_status(const json::Ordered&, shell::AppHandle& app) {
  auto state = sidecar_state(app, "sidecar_status");
  if (!state) return std::unexpected(state.error());
  return status_response((*state)->manager.status());
}

Reply verify_sidecar_integrity(const json::Ordered&, shell::AppHandle& app) {
  auto state = sidecar_state(app, "verify_sidecar_integrity");
  if (!state) return std::unexpected(state.error());
  return json::Ordered(std::string(kIntegrityNotAvailable));
}

Reply check_tun_capability(const json::Ordered&, shell::AppHandle& app) {
  auto capable = core::check_tun_capability(app);
  if (!capable) return std::unexpected(capable.error());
  return json::Ordered(*capable);
}

Reply ensure_tun_capability(const json::Ordered&, shell::AppHandle& app) {
  auto ensured = core::ensure_tun_capability(app);
  if (!ensured) return std::unexpected(ensured.error());
  return json::Ordered();
}

}  // namespace zentor::commands
