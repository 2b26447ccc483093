#include "subscription/refresh.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "server/links.hpp"
#include "server/store.hpp"
#include "subscription/parser.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"
#include "utils/uuid.hpp"

namespace zentor::subscription {
namespace {

constexpr std::string_view kTarget = "zentor_lib::commands::subscription";

using MergeKey = std::tuple<std::string, std::uint16_t, std::string>;

MergeKey key_of(const std::string& address, std::uint16_t port, const std::string& protocol) {
  return {address, port, protocol};
}

struct Feed {
  SubscriptionFormat format;
  ParsedFeed parsed;
};

// Download, detection and parse; tells the front end when servers were cut off.
std::expected<Feed, std::string> load_feed(host::Host& app, const std::string& url, const std::string& subscription_id,
                                           const FeedSource& fetch) {
  auto text = fetch(url, kFeedTimeoutSecs);
  if (!text) return std::unexpected(text.error());
  const SubscriptionFormat format = detect_format(*text);
  auto parsed = parse_subscription(*text, format);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->dropped > 0) {
    // Emitting cannot fail here: the host swallows delivery failures.
    app.emit(kTruncatedEvent,
             nlohmann::json{
                 {"dropped", parsed->dropped}, {"kept", kMaxServersPerFeed}, {"subscription_id", subscription_id}});
  }
  return Feed{format, std::move(*parsed)};
}

// Writes the servers through `write` while the subscription still exists, then
// records the detected layout and the time on the subscription as stored now.
std::expected<Subscription, std::string> store_import(const host::Host& app, const std::string& id,
                                                      SubscriptionFormat format, const server::StoreChange& write) {
  return import_into_subscription(
      app, id, [&]() { return server::modify_servers(app, write); },
      [&](Subscription& s) {
        s.format = std::string(format_name(format));
        s.last_updated = time::now_rfc3339();
      });
}

}  // namespace

FeedSource fetch_over(std::shared_ptr<const FetchNetwork> network) {
  return [network = std::move(network)](const std::string& url, std::uint64_t timeout_secs) {
    return fetch_subscription_content(url, timeout_secs, network);
  };
}

std::expected<std::vector<server::Server>, std::string> refresh_subscription(host::Host& app, const std::string& id,
                                                                             const FeedSource& fetch) {
  auto subscriptions = list_subscriptions(app);
  if (!subscriptions) return std::unexpected(subscriptions.error());
  auto found = std::find_if(subscriptions->begin(), subscriptions->end(),
                            [&](const Subscription& s) { return s.id == id; });
  if (found == subscriptions->end()) return std::unexpected(fmt::format("Subscription {} not found", id));
  const Subscription subscription = *found;

  auto feed = load_feed(app, subscription.url, subscription.id, fetch);
  if (!feed) return std::unexpected(feed.error());
  const auto& parsed_servers = feed->parsed.servers;
  const bool truncated = feed->parsed.dropped > 0;

  // The whole merge is one read-modify-write of the server store, so a feed
  // of a thousand servers costs one rewrite of the file, not thousands, and
  // no one sees it half applied. Each feed server meets the store as it
  // stands after the servers before it, as separate store calls would.
  std::vector<server::Server> reply;
  std::size_t stale = 0;
  auto merge = [&](server::ServerStore& store) -> std::expected<bool, std::string> {
    reply.clear();
    // Stored servers sharing an endpoint queue up in stored order, and feed
    // servers on that endpoint take them one by one in feed order: two
    // servers on one endpoint both keep their records, and the same feed
    // refreshed twice leaves the same ids.
    std::map<MergeKey, std::deque<std::string>> index;
    for (const auto& s : store.servers) {
      if (s.subscription_id == subscription.id) index[key_of(s.address, s.port, s.protocol)].push_back(s.id);
    }
    // Ids and endpoints of the whole store, indexed once for every lookup and
    // duplicate check below.
    server::ServerIndex stored_servers(store);
    for (const auto& parsed : parsed_servers) {
      server::Server fresh = server::to_server(parsed, subscription.id);
      auto match = index.find(key_of(parsed.address, parsed.port, parsed.protocol));
      if (match == index.end()) {
        if (stored_servers.append(fresh)) reply.push_back(std::move(fresh));
        continue;
      }
      const std::string server_id = match->second.front();
      match->second.pop_front();
      if (match->second.empty()) index.erase(match);
      server::Server* stored = stored_servers.find(server_id);
      // What the user and the latency tests gave the server stays; the rest is the feed's.
      fresh.id = stored->id;
      fresh.ping = stored->ping;
      fresh.url_test_latency = stored->url_test_latency;
      fresh.status = stored->status;
      fresh.added_at = stored->added_at;
      fresh.favorite = stored->favorite;
      stored_servers.replace(*stored, fresh);
      reply.push_back(std::move(fresh));
    }
    // Stale servers go only when the feed was read whole and listed something.
    stale = 0;
    std::unordered_set<std::string> stale_ids;
    for (const auto& [key, ids] : index) {
      stale += ids.size();
      stale_ids.insert(ids.begin(), ids.end());
    }
    if (!truncated && !parsed_servers.empty() && !stale_ids.empty()) {
      std::erase_if(store.servers, [&](const server::Server& s) { return stale_ids.contains(s.id); });
    }
    return true;
  };
  auto saved = store_import(app, subscription.id, feed->format, merge);
  if (!saved) return std::unexpected(saved.error());

  if (truncated) {
    log::warn(kTarget,
              "[subscription/refresh] {}: feed truncated (dropped={}), skipping stale-delete to avoid removing "
              "servers beyond the cap",
              subscription.name, feed->parsed.dropped);
  } else if (parsed_servers.empty() && stale > 0) {
    log::info(kTarget, "[subscription/refresh] {}: feed yielded no servers, keeping the {} stored", subscription.name,
              stale);
  }
  return reply;
}

std::expected<Subscription, std::string> add_subscription_with_fetch(host::Host& app, const std::string& url,
                                                                     const std::string& name, const FeedSource& fetch) {
  Subscription subscription{
      .id = uuid::new_v4(),
      .name = name,
      .url = url,
      .format = std::string(kFormatAuto),
      .last_updated = "",
      .auto_update_interval = kDefaultAutoUpdateInterval,
      .group_tag = "",
  };
  if (auto added = add_subscription(app, subscription); !added) return std::unexpected(added.error());

  auto feed = load_feed(app, subscription.url, subscription.id, fetch);
  if (!feed) return std::unexpected(feed.error());

  // One write for all of them; a server the store refuses (a duplicate) is skipped.
  return store_import(
      app, subscription.id, feed->format, [&](server::ServerStore& store) -> std::expected<bool, std::string> {
        server::ServerIndex stored_servers(store);
        bool added = false;
        for (const auto& parsed : feed->parsed.servers) {
          added = stored_servers.append(server::to_server(parsed, subscription.id)).has_value() || added;
        }
        return added;
      });
}

}  // namespace zentor::subscription
