#include "commands/stats.hpp"

#include "core/stats.hpp"

namespace zentor::commands {

Reply get_cumulative_stats_command(const json::Ordered&, shell::AppHandle& app) {
  auto state = arg_state<core::StatsState>(app, "get_cumulative_stats", "statsState");
  if (!state) return std::unexpected(state.error());
  return core::to_json((*state)->manager.get_stats());
}

Reply reset_stats_command(const json::Ordered&, shell::AppHandle& app) {
  auto state = arg_state<core::StatsState>(app, "reset_stats", "statsState");
  if (!state) return std::unexpected(state.error());
  if (auto reset = (*state)->manager.reset_stats(); !reset) return std::unexpected(reset.error());
  return json::Ordered(nullptr);
}

}  // namespace zentor::commands
