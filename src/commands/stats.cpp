/*
 * Both commands fail with the closed-activity text while the services hold no statistics object;
 * otherwise one replies the totals as JSON and the other resets them and replies null.
 */
#include "commands/stats.hpp"

#include "core/stats.hpp"

namespace zentor::commands {

Reply get_cumulative_stats_command(const Call& call) {
  if (!call.services.statistics) return std::unexpected(std::string(core::kActivityClosed));
  return core::to_json(call.services.statistics->get_stats());
}

Reply reset_stats_command(const Call& call) {
  if (!call.services.statistics) return std::unexpected(std::string(core::kActivityClosed));
  if (auto reset = call.services.statistics->reset_stats(); !reset) return std::unexpected(reset.error());
  return json::Ordered(nullptr);
}

}  // namespace zentor::commands
