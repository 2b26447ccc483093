#include "commands/logs.hpp"

#include "core/logs.hpp"

namespace zentor::commands {

Reply get_logs_command(const json::Ordered&, shell::AppHandle& app) {
  auto state = arg_state<core::LogState>(app, "get_logs", "logState");
  if (!state) return std::unexpected(state.error());
  return core::to_json((*state)->manager.get_logs());
}

Reply clear_logs_command(const json::Ordered&, shell::AppHandle& app) {
  auto state = arg_state<core::LogState>(app, "clear_logs", "logState");
  if (!state) return std::unexpected(state.error());
  if (auto cleared = (*state)->manager.clear_logs(); !cleared) return std::unexpected(cleared.error());
  return json::Ordered(nullptr);
}

Reply export_logs_command(const json::Ordered&, shell::AppHandle& app) {
  auto state = arg_state<core::LogState>(app, "export_logs", "logState");
  if (!state) return std::unexpected(state.error());
  return json::Ordered((*state)->manager.export_logs());
}

}  // namespace zentor::commands
