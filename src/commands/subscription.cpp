#include "commands/subscription.hpp"

#include "subscription/subscription.hpp"

namespace zentor::commands {
Reply list_subscriptions_command(const json::Ordered&, shell::AppHandle& app) {
  auto list = subscription::list_subscriptions(app);
  if (!list) return std::unexpected(list.error());
  json::Ordered reply = json::Ordered::array();
  for (const auto& s : *list) reply.push_back(subscription::to_json(s));
  return reply;
}

Reply add_subscription_command(const json::Ordered& args, shell::AppHandle& app) {
  auto s = arg_record<subscription::Subscription>(args, "add_subscription", "subscription",
                                                  subscription::read_subscription);
  if (!s) return std::unexpected(s.error());
  return done(subscription::add_subscription(app, *s));
}

Reply update_subscription_command(const json::Ordered& args, shell::AppHandle& app) {
  auto s = arg_record<subscription::Subscription>(args, "update_subscription", "subscription",
                                                  subscription::read_subscription);
  if (!s) return std::unexpected(s.error());
  return done(subscription::update_subscription(app, *s));
}

Reply delete_subscription_command(const json::Ordered& args, shell::AppHandle& app) {
  auto id = arg_string(args, "delete_subscription", "id");
  if (!id) return std::unexpected(id.error());
  return done(subscription::delete_subscription(app, *id));
}

}  // namespace zentor::commands
