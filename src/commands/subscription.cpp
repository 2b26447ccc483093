/*
 * Turns calls into operations on the stored subscriptions. A command with arguments reads them
 * first and returns the error of the first that does not read, before anything is stored or
 * fetched. The three edits pass their outcome through done, while the list and the two fetching
 * commands build their JSON reply from the records they get back.
 */
#include "commands/subscription.hpp"

#include "subscription/refresh.hpp"
#include "subscription/subscription.hpp"

namespace zentor::commands {
Reply list_subscriptions_command(const Call& call) {
  auto list = subscription::list_subscriptions(call.app);
  if (!list) return std::unexpected(list.error());
  // Made an array explicitly, because a default document is null and an empty list would then
  // reply null instead of [].
  json::Ordered reply = json::Ordered::array();
  for (const auto& s : *list) reply.push_back(subscription::to_json(s));
  return reply;
}

Reply add_subscription_command(const Call& call) {
  auto s = arg_record<subscription::Subscription>(call, "subscription", subscription::read_subscription);
  if (!s) return std::unexpected(s.error());
  return done(subscription::add_subscription(call.app, *s));
}

Reply update_subscription_command(const Call& call) {
  auto s = arg_record<subscription::Subscription>(call, "subscription", subscription::read_subscription);
  if (!s) return std::unexpected(s.error());
  return done(subscription::update_subscription(call.app, *s));
}

Reply delete_subscription_command(const Call& call) {
  auto id = arg_string(call, "id");
  if (!id) return std::unexpected(id.error());
  return done(subscription::delete_subscription(call.app, *id));
}

Reply fetch_subscription_command(const Call& call) {
  auto id = arg_string(call, "id");
  if (!id) return std::unexpected(id.error());
  // The transport comes from the services' seams, so another network can be put in without
  // changing this command or the subscription code.
  auto servers = subscription::refresh_subscription(call.app, *id,
                                                    subscription::fetch_over(call.services.seams.fetch_network));
  if (!servers) return std::unexpected(servers.error());
  json::Ordered reply = json::Ordered::array();
  for (const auto& s : *servers) reply.push_back(server::to_json(s));
  return reply;
}

Reply add_subscription_with_fetch_command(const Call& call) {
  auto url = arg_string(call, "url");
  if (!url) return std::unexpected(url.error());
  // Read after url, so when both arguments are bad the caller sees only the error for url.
  auto name = arg_string(call, "name");
  if (!name) return std::unexpected(name.error());
  auto added = subscription::add_subscription_with_fetch(call.app, *url, *name,
                                                         subscription::fetch_over(call.services.seams.fetch_network));
  if (!added) return std::unexpected(added.error());
  return subscription::to_json(*added);
}

}  // namespace zentor::commands
