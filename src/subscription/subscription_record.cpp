/*
 * Converts subscription records and the document holding them to JSON and back. Writing fills the
 * objects key by key; reading goes through tables that tie each key to a member and its setter,
 * with the store's table calling the record's reader for its list. The keys are spelled out
 * separately on both sides, so a key added to only one of them is either refused as missing or
 * lost at the next rewrite.
 */
#include "subscription/subscription.hpp"

#include <array>

namespace zentor::subscription {

using json::Ordered;

Ordered to_json(const Subscription& s) {
  Ordered o = Ordered::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["url"] = s.url;
  o["format"] = s.format;
  o["last_updated"] = s.last_updated;
  o["auto_update_interval"] = s.auto_update_interval;
  o["group_tag"] = s.group_tag;
  return o;
}

Ordered to_json(const SubscriptionStore& store) {
  Ordered list = Ordered::array();
  // An empty store still gets its key, with an empty array, because the reader requires
  // "subscriptions" to be present.
  for (const auto& s : store.subscriptions) list.push_back(to_json(s));
  Ordered o = Ordered::object();
  o["subscriptions"] = std::move(list);
  return o;
}

Subscription read_subscription(const Ordered& value) {
  // Row order decides which missing key is reported: a record without "name" and "url" is refused
  // for "name".
  static constexpr auto kFields = std::to_array<json::Field<Subscription>>({
      {"id", true, json::set_text<&Subscription::id>},
      {"name", true, json::set_text<&Subscription::name>},
      {"url", true, json::set_text<&Subscription::url>},
      {"format", true, json::set_text<&Subscription::format>},
      {"last_updated", true, json::set_text<&Subscription::last_updated>},
      {"auto_update_interval", true, json::set_uint<&Subscription::auto_update_interval>},
      {"group_tag", true, json::set_text<&Subscription::group_tag>},
  });
  return json::read_struct(value, "Subscription", kFields);
}

SubscriptionStore read_subscription_store(const Ordered& value) {
  static constexpr auto kFields = std::to_array<json::Field<SubscriptionStore>>({
      {"subscriptions", true, json::set_list<&SubscriptionStore::subscriptions, read_subscription>},
  });
  return json::read_struct(value, "SubscriptionStore", kFields);
}

std::expected<Subscription, std::string> subscription_from_json(const Ordered& value) {
  return json::read_value<Subscription>(value, read_subscription);
}

std::expected<SubscriptionStore, std::string> subscription_store_from_json(const Ordered& value) {
  return json::read_value<SubscriptionStore>(value, read_subscription_store);
}

}  // namespace zentor::subscription
