/*
 * Runs the update check over the site and tool runner taken from the services.
 */
#include "commands/update.hpp"

#include "update/check.hpp"

namespace zentor::commands {

Reply check_for_updates(const Call& call) {
  const auto& seams = call.services.seams;
  auto offer = update::check_for_updates(seams.update_site, proxy::macos::runner(seams.tools));
  if (!offer) return std::unexpected(offer.error());
  // Two layers: the outer one carries failure, the inner one is empty when there is nothing to
  // offer.
  if (!*offer) return json::Ordered(nullptr);
  return update::to_json(**offer);
}

}  // namespace zentor::commands
