#include "commands/update.hpp"

#include "update/check.hpp"

namespace zentor::commands {

Reply check_for_updates(const Call&) {
  auto offer = update::check_for_updates();
  if (!offer) return std::unexpected(offer.error());
  if (!*offer) return json::Ordered(nullptr);
  return update::to_json(**offer);
}

}  // namespace zentor::commands
