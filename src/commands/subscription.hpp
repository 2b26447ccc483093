// Command bodies of the subscription store: list_subscriptions,
// add_subscription, update_subscription, delete_subscription. Arguments:
// "subscription" (a subscription object with snake_case keys) or "id".
#pragma once

#include "commands/router.hpp"

namespace zentor::commands {

Reply list_subscriptions_command(const json::Ordered& args, shell::AppHandle& app);
Reply add_subscription_command(const json::Ordered& args, shell::AppHandle& app);
Reply update_subscription_command(const json::Ordered& args, shell::AppHandle& app);
Reply delete_subscription_command(const json::Ordered& args, shell::AppHandle& app);

}  // namespace zentor::commands
