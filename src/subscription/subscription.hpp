// Subscriptions: the record of one followed feed, the document of
// "subscriptions.json" and the four operations on that file.
//
// The store only keeps the records; fetching, detecting and merging feeds is
// the importer's business. Every change of "subscriptions.json" (add, update,
// the file part of delete) is one read-modify-write under the process-wide
// `subscriptions_lock`, so concurrent refreshes never lose each other's update.
// That lock is released before `delete_subscription` goes on to the servers
// (which takes `servers_lock`). The one place that holds both is
// `import_into_subscription`, always in the order subscriptions, then servers;
// nothing takes them the other way round.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/storage.hpp"
#include "host/host.hpp"
#include "utils/json.hpp"

namespace zentor::subscription {

inline constexpr const char* kSubscriptionsFileName = "subscriptions.json";

struct Subscription {
  std::string id;
  std::string name;
  std::string url;
  std::string format;        // "auto" until the first fetch, then the detected format
  std::string last_updated;  // empty until the first fetch, then RFC 3339 UTC
  std::uint32_t auto_update_interval = 0;
  std::string group_tag;

  bool operator==(const Subscription&) const = default;
};

struct SubscriptionStore {
  std::vector<Subscription> subscriptions;  // order of adding

  bool operator==(const SubscriptionStore&) const = default;
};

json::Ordered to_json(const Subscription& subscription);
json::Ordered to_json(const SubscriptionStore& store);

// All seven keys are required ("missing field `{}`", checked in field order
// after the object is read); unknown keys are skipped; type errors carry the
// reader's text. Duplicate keys are refused by the strict parser.
std::expected<Subscription, std::string> subscription_from_json(const json::Ordered& value);
std::expected<SubscriptionStore, std::string> subscription_store_from_json(const json::Ordered& value);
// Throwing forms (json::ReadError) for use inside other readers.
Subscription read_subscription(const json::Ordered& value);
SubscriptionStore read_subscription_store(const json::Ordered& value);

// The one lock of every change of "subscriptions.json"; lives to process end.
std::mutex& subscriptions_lock();

// Every subscription, in file order; takes no lock.
std::expected<std::vector<Subscription>, std::string> list_subscriptions(const host::Host& app);
// Appends a copy; "Subscription with id {} already exists" when the id is taken
// (compared byte for byte).
std::expected<void, std::string> add_subscription(const host::Host& app, const Subscription& subscription);
// Replaces the first record with that id, in its place; "Subscription {} not found".
std::expected<void, std::string> update_subscription(const host::Host& app, const Subscription& subscription);
// For importers that store a subscription's servers after a long wait (a
// feed download). Under the lock, while the first record with that id is
// still stored: runs `import` (it may take `servers_lock`, never this one),
// then applies `change` to the record as stored at this moment and saves;
// returns the record as saved. A subscription deleted meanwhile gives
// "Subscription {} not found" and `import` never runs, so no server is stored
// for a subscription that is gone; a deletion waits for the import and then
// removes its servers with the rest. An error of `import` is returned with the
// subscription unchanged. `change` should set only what the import learnt, so
// an edit made during the wait (a rename) stays.
std::expected<Subscription, std::string> import_into_subscription(
    const host::Host& app, const std::string& id, const std::function<std::expected<void, std::string>()>& import,
    const std::function<void(Subscription&)>& change);
// Removes every record with that id and saves ("Subscription {} not found" when
// none, nothing touched), then removes the subscription's servers and returns
// that step's result. The subscription stays deleted when the second step fails.
std::expected<void, std::string> delete_subscription(const host::Host& app, const std::string& id);

}  // namespace zentor::subscription

template <>
struct zentor::config::StoreRecord<zentor::subscription::SubscriptionStore> {
  static constexpr std::string_view type_name = "zentor_lib::subscription::SubscriptionStore";
  static subscription::SubscriptionStore default_value() { return {}; }
  static subscription::SubscriptionStore read(const json::Ordered& doc) {
    return subscription::read_subscription_store(doc);
  }
  static json::Ordered write(const subscription::SubscriptionStore& value) { return subscription::to_json(value); }
};
