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
  for (const auto& s : store.subscriptions) list.push_back(to_json(s));
  Ordered o = Ordered::object();
  o["subscriptions"] = std::move(list);
  return o;
}

Subscription read_subscription(const Ordered& value) {
  json::as_object(value, "Subscription");
  Subscription s;
  static constexpr const char* kKeys[] = {"id",           "name", "url", "format", "last_updated",
                                          "auto_update_interval", "group_tag"};
  std::array<bool, 7> seen{};
  for (const auto& [key, v] : value.items()) {
    std::size_t i = 0;
    while (i < seen.size() && key != kKeys[i]) ++i;
    switch (i) {
      case 0: s.id = json::as_string(v); break;
      case 1: s.name = json::as_string(v); break;
      case 2: s.url = json::as_string(v); break;
      case 3: s.format = json::as_string(v); break;
      case 4: s.last_updated = json::as_string(v); break;
      case 5: s.auto_update_interval = json::as_uint<std::uint32_t>(v, "u32"); break;
      case 6: s.group_tag = json::as_string(v); break;
      default: continue;  // unknown key: skipped
    }
    seen[i] = true;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) json::missing_field(kKeys[i]);
  }
  return s;
}

SubscriptionStore read_subscription_store(const Ordered& value) {
  json::as_object(value, "SubscriptionStore");
  auto it = value.find("subscriptions");
  if (it == value.end()) json::missing_field("subscriptions");
  SubscriptionStore store;
  for (const auto& item : json::as_array(*it)) store.subscriptions.push_back(read_subscription(item));
  return store;
}

std::expected<Subscription, std::string> subscription_from_json(const Ordered& value) {
  return json::read_value<Subscription>(value, read_subscription);
}

std::expected<SubscriptionStore, std::string> subscription_store_from_json(const Ordered& value) {
  return json::read_value<SubscriptionStore>(value, read_subscription_store);
}

}  // namespace zentor::subscription
