#include "commands/subscription.hpp"

#include "subscription/refresh.hpp"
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

Reply fetch_subscription_command(const json::Ordered& args, shell::AppHandle& app) {
  auto id = arg_string(args, "fetch_subscription", "id");
  if (!id) return std::unexpected(id.error());
  auto servers = subscription::refresh_subscription(app, *id);
  if (!servers) return std::unexpected(servers.error());
  json::Ordered reply = json::Ordered::array();
  for (const auto& s : *servers) reply.push_back(server::to_json(s));
  return reply;
}

Reply add_subscription_with_fetch_command(const json::Ordered& args, shell::AppHandle& app) {
  auto url = arg_string(args, "add_subscription_with_fetch", "url");
  if (!url) return std::unexpected(url.error());
  auto name = arg_string(args, "add_subscription_with_fetch", "name");
  if (!name) return std::unexpected(name.error());
  auto added = subscription::add_subscription_with_fetch(app, *url, *name);
  if (!added) return std::unexpected(added.error());
  return subscription::to_json(*added);
}

}  // namespace zentor::commands
