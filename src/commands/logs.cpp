/*
 * Serves the activity log held by the services. Each command first checks that the log is open,
 * since it stays unset until the setup hook opens it, and replies with a fixed error text if not.
 */
#include "commands/logs.hpp"

#include "core/logs.hpp"

namespace zentor::commands {

Reply get_logs_command(const Call& call) {
  if (!call.services.activity) return std::unexpected(std::string(core::kActivityClosed));
  return core::to_json(call.services.activity->get_logs());
}

Reply clear_logs_command(const Call& call) {
  if (!call.services.activity) return std::unexpected(std::string(core::kActivityClosed));
  // Clearing can fail with a text of its own, which is passed on; reading and exporting have no
  // error to check here.
  if (auto cleared = call.services.activity->clear_logs(); !cleared) return std::unexpected(cleared.error());
  return json::Ordered(nullptr);
}

Reply export_logs_command(const Call& call) {
  if (!call.services.activity) return std::unexpected(std::string(core::kActivityClosed));
  return json::Ordered(call.services.activity->export_logs());
}

}  // namespace zentor::commands
