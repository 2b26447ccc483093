// Importing a subscription's feed into the server store: the refresh of a
// stored subscription and the adding of a new one with its first fetch.
//
// Both download the feed, detect its layout, parse it (at most 1,000 servers;
// the "subscription-truncated" event tells the front end how many were cut
// off), then, under the subscriptions lock and only while the subscription is
// still stored, write all the feed's servers in one locked read-modify-write
// of the server store and record the detected layout and the time in the
// subscription. The download holds no lock, so refreshes of several
// subscriptions and the user's edits may come in meanwhile: a subscription
// deleted during its download gets no servers ("Subscription {} not found"),
// and since only `format` and `last_updated` are set on the record as stored
// at that moment, an edit made during the download (a rename) stays.
//
// Both block the calling thread for the download (the commands run them on
// the runtime). Error texts are the store's, the fetcher's or the parser's,
// unchanged; parser texts may quote a feed line, so they are never logged.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "server/server.hpp"
#include "subscription/fetcher.hpp"
#include "subscription/subscription.hpp"

namespace zentor::subscription {

// Where feeds come from: fetch_subscription_content in the product (see
// fetch_over); tests hand in a fake. Returns the feed text or the download's
// error text.
using FeedSource =
    std::function<std::expected<std::string, std::string>(const std::string& url, std::uint64_t timeout_secs)>;

// fetch_subscription_content over that network (null: the product's).
FeedSource fetch_over(std::shared_ptr<const FetchNetwork> network);

inline constexpr const char* kTruncatedEvent = "subscription-truncated";
// The refresh interval a new subscription gets.
inline constexpr std::uint32_t kDefaultAutoUpdateInterval = 6;

// Refreshes the subscription with that id (exact match) and returns the feed's
// servers as now stored, in feed order: each feed server that matches a stored
// server of the subscription by address, port and protocol (exact comparison)
// updates it, keeping its id, latencies, status, time added and favourite
// flag (stored servers on one endpoint are taken one by one, in stored
// order, by the feed's servers on it, in feed order); any other is added as a
// new server of the subscription unless the store refuses it as a duplicate
// (then it is left out of the reply). Stored servers left untaken are removed,
// unless the feed was truncated or gave no server at all. When the server
// store cannot be written nothing changes and its text is returned. Texts:
// "Subscription {} not found" (also when it was deleted during the download)
// and those of the steps above.
std::expected<std::vector<server::Server>, std::string> refresh_subscription(host::Host& app, const std::string& id,
                                                                             const FeedSource& fetch);

// Stores a new subscription (fresh id, the url and name exactly as given,
// format "auto", no update time, interval 6, no group tag), then imports its
// feed, adding every server it yields (duplicates of stored servers are
// skipped silently) and returns the subscription as finally saved. When the
// download, the parse or the server store's write fails, the subscription
// stays stored as first written and the error text is returned; when it was
// deleted during the download, no server is stored and the text is
// "Subscription {} not found".
std::expected<Subscription, std::string> add_subscription_with_fetch(host::Host& app, const std::string& url,
                                                                     const std::string& name, const FeedSource& fetch);

}  // namespace zentor::subscription
