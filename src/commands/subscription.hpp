// Command bodies of the subscriptions: list_subscriptions, add_subscription,
// update_subscription, delete_subscription (the store; arguments
// "subscription", a subscription object with snake_case keys, or "id"), and
// the two that import feeds, run as tasks: fetch_subscription ("id"; replies
// the feed's servers as stored) and add_subscription_with_fetch ("url",
// "name"; replies the new subscription).
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

Reply list_subscriptions_command(const Call& call);
Reply add_subscription_command(const Call& call);
Reply update_subscription_command(const Call& call);
Reply delete_subscription_command(const Call& call);
Reply fetch_subscription_command(const Call& call);
Reply add_subscription_with_fetch_command(const Call& call);

}  // namespace zentor::commands
