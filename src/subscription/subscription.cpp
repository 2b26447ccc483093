/*
 * Keeps the subscription records in one JSON document that is loaded whole and rewritten whole.
 * Adding, updating, importing and deleting each hand a callback to `modify`, which edits the
 * loaded copy in memory and saves it only when the callback returns true. Listing reads the file
 * directly. Import and deletion also reach into the server store: import while the subscriptions
 * lock is held, deletion after it is released.
 */
#include "subscription/subscription.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "server/store.hpp"

namespace zentor::subscription {
namespace {

std::expected<std::filesystem::path, std::string> store_path(const host::Host& app) {
  auto dir = config::ensure_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return *dir / kSubscriptionsFileName;
}

// One locked read-modify-write of "subscriptions.json"; writes when the
// change returns true.
std::expected<void, std::string> modify(
    const host::Host& app, const std::function<std::expected<bool, std::string>(SubscriptionStore&)>& change) {
  // Held from the read to the write, so no other change can load the old document in between and
  // overwrite this one. The mutex is not recursive: a `change` that calls add_subscription or
  // anything else built on `modify` would lock it a second time on the same thread.
  std::lock_guard guard(subscriptions_lock());
  auto path = store_path(app);
  if (!path) return std::unexpected(path.error());
  auto store = config::read_json<SubscriptionStore>(*path);
  if (!store) return std::unexpected(store.error());
  auto write = change(*store);
  if (!write) return std::unexpected(write.error());
  // False counts as success without a save: whatever the callback did to the loaded copy is
  // dropped.
  if (!*write) return {};
  return config::write_json(*path, *store);
}

std::string not_found(const std::string& id) { return fmt::format("Subscription {} not found", id); }

}  // namespace

std::mutex& subscriptions_lock() {
  // Allocated once and never freed, so threads still running while static objects are destroyed at
  // exit find a valid mutex.
  static std::mutex* lock = new std::mutex();
  return *lock;
}

std::expected<std::vector<Subscription>, std::string> list_subscriptions(const host::Host& app) {
  auto path = store_path(app);
  if (!path) return std::unexpected(path.error());
  auto store = config::read_json<SubscriptionStore>(*path);
  if (!store) return std::unexpected(store.error());
  return std::move(store->subscriptions);
}

std::expected<void, std::string> add_subscription(const host::Host& app, const Subscription& subscription) {
  return modify(app, [&](SubscriptionStore& store) -> std::expected<bool, std::string> {
    for (const auto& s : store.subscriptions) {
      if (s.id == subscription.id) {
        return std::unexpected(fmt::format("Subscription with id {} already exists", subscription.id));
      }
    }
    store.subscriptions.push_back(subscription);
    return true;
  });
}

std::expected<void, std::string> update_subscription(const host::Host& app, const Subscription& subscription) {
  return modify(app, [&](SubscriptionStore& store) -> std::expected<bool, std::string> {
    for (auto& s : store.subscriptions) {
      if (s.id == subscription.id) {
        // Replaces the whole record, `format` and `last_updated` included, so a caller passing an
        // old copy also puts back its old values for those two.
        s = subscription;
        return true;
      }
    }
    return std::unexpected(not_found(subscription.id));
  });
}

std::expected<Subscription, std::string> import_into_subscription(
    const host::Host& app, const std::string& id, const std::function<std::expected<void, std::string>()>& import,
    const std::function<void(Subscription&)>& change) {
  Subscription saved;
  // The import runs inside this lock so that a deletion cannot slip in between
  // the check and the servers' write.
  auto written = modify(app, [&](SubscriptionStore& store) -> std::expected<bool, std::string> {
    for (auto& s : store.subscriptions) {
      if (s.id == id) {
        // The servers are written first and the record last, so a failed import returns before
        // `change` has touched the record.
        if (auto imported = import(); !imported) return std::unexpected(imported.error());
        change(s);
        // Copied out because the loaded store ends with `modify`; the caller gets the copy only if
        // the save succeeded.
        saved = s;
        return true;
      }
    }
    return std::unexpected(not_found(id));
  });
  if (!written) return std::unexpected(written.error());
  return saved;
}

std::expected<void, std::string> delete_subscription(const host::Host& app, const std::string& id) {
  auto removed = modify(app, [&](SubscriptionStore& store) -> std::expected<bool, std::string> {
    if (std::erase_if(store.subscriptions, [&](const Subscription& s) { return s.id == id; }) == 0) {
      return std::unexpected(not_found(id));
    }
    return true;
  });
  // If the record could not be removed, its servers are left alone too.
  if (!removed) return removed;
  // subscriptions_lock is released here: the servers' step takes servers_lock.
  return server::delete_servers_by_subscription(app, id);
}

}  // namespace zentor::subscription
