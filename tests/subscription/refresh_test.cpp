// The refresh and merge of a subscription and the first fetch of a new one,
// with feeds handed in by a fake source.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "server/store.hpp"
#include "subscription/feed_links.hpp"
#include "subscription/refresh.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace zentor::subscription {
namespace {

// Runs the first fetch and later refreshes of subscriptions against a test application, with feed
// text handed over in memory. A test puts text in feed_, passes source() to the call under test,
// then reads the store back to see which servers were added, updated, kept or removed. Refresh
// tests first need a stored subscription, usually made by add(), whose id they pass on. Some tests
// supply their own source to fail the download or to change the store while it is under way.
class RefreshTest : public testing::SandboxTest {
 protected:
  testing::TestApp app_;
  // Tests move this clock between calls, so that a newly written timestamp differs from an older
  // one and can still be compared exactly with the current time.
  testing::FakeClock clock_;
  // Read when the download happens, not when source() is called.
  std::string feed_;
  // Holds the URLs exactly as the source received them, in call order.
  std::vector<std::string> fetched_urls_;

  // The returned function captures the fixture itself, so it must not outlive the test. It also
  // checks on each call that the timeout passed is 30.
  FeedSource source() {
    return [this](const std::string& url, std::uint64_t timeout) -> std::expected<std::string, std::string> {
      EXPECT_EQ(timeout, 30u);
      fetched_urls_.push_back(url);
      return feed_;
    };
  }

  // Overwrites feed_ and leaves it set, so a following refresh sees the same feed unless the test
  // assigns a new one.
  Subscription add(const std::string& feed) {
    feed_ = feed;
    auto s = add_subscription_with_fetch(app_, "https://feeds.example/sub", "Mine", source());
    EXPECT_TRUE(s) << s.error();
    return *s;
  }

  std::vector<server::Server> servers_of(const std::string& id) {
    return server::list_servers_by_subscription(app_, id).value();
  }
  // Returns the first server with that name. When there is none, the failure is recorded and an
  // empty Server comes back, so the end iterator is never dereferenced.
  server::Server by_name(const std::string& id, const std::string& name) {
    auto all = servers_of(id);
    auto it = std::find_if(all.begin(), all.end(), [&](const server::Server& s) { return s.name == name; });
    EXPECT_NE(it, all.end()) << name;
    return it == all.end() ? server::Server{} : *it;
  }
  std::vector<std::string> names(const std::vector<server::Server>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name);
    return out;
  }
};

// The spaces around the URL and name are deliberate: both must reach the source and the store
// untrimmed.
TEST_F(RefreshTest, AddingStoresTheSubscriptionThenItsServers) {
  feed_ = testing::trojan_links(1, 2);
  auto sub = add_subscription_with_fetch(app_, "  https://feeds.example/sub ", " Mine ", source());
  ASSERT_TRUE(sub) << sub.error();
  EXPECT_EQ(fetched_urls_, std::vector<std::string>{"  https://feeds.example/sub "});
  EXPECT_EQ(sub->name, " Mine ");
  EXPECT_EQ(sub->url, "  https://feeds.example/sub ");
  EXPECT_EQ(sub->format, "url-list");
  EXPECT_EQ(sub->last_updated, time::now_rfc3339());
  EXPECT_EQ(sub->auto_update_interval, 6u);
  EXPECT_EQ(sub->group_tag, "");
  // The returned subscription must equal the stored one, including the format and time that are
  // known only after the fetch.
  EXPECT_EQ(list_subscriptions(app_).value(), std::vector<Subscription>{*sub});

  auto stored = servers_of(sub->id);
  ASSERT_EQ(names(stored), (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(stored[0].status, "available");
  EXPECT_FALSE(stored[0].favorite);
  EXPECT_NE(stored[0].id, stored[1].id);
}

// The record is stored before the download begins, so a refused URL or an unusable feed leaves it
// behind without servers.
TEST_F(RefreshTest, AFailedFirstFetchLeavesTheSubscriptionInItsFirstState) {
  // The real fetcher.
  auto refused = add_subscription_with_fetch(app_, "ftp://feeds.example/sub", "Mine", fetch_over(nullptr));
  EXPECT_EQ(refused.error(), "Unsupported URL scheme: 'ftp'. Only http and https are allowed.");
  feed_ = "{\"outbounds\": 5}";
  EXPECT_EQ(add_subscription_with_fetch(app_, "https://a.example/", "Bad", source()).error(),
            "Missing 'outbounds' array in sing-box JSON");
  auto subs = list_subscriptions(app_).value();
  ASSERT_EQ(subs.size(), 2u);
  for (const auto& s : subs) {
    // "auto" and an empty time are the values from before a first success; a detected format such
    // as "url-list" replaces them only when the fetch works.
    EXPECT_EQ(s.format, "auto");
    EXPECT_EQ(s.last_updated, "");
  }
  EXPECT_TRUE(server::list_servers(app_).value().empty());
}

TEST_F(RefreshTest, AddingSkipsDuplicatesAndAcceptsAnEmptyFeed) {
  auto first = add(testing::trojan_links(1, 2));
  // The second subscription lists servers the first already owns. They are skipped, not moved, so
  // it ends up with none while the first keeps both.
  auto again = add(testing::trojan_links(1, 2));
  EXPECT_EQ(again.format, "url-list");
  EXPECT_TRUE(servers_of(again.id).empty());
  auto empty = add("");
  // Empty text is accepted as a link list with no entries, not reported as an error.
  EXPECT_EQ(empty.format, "url-list");
  EXPECT_EQ(server::list_servers(app_).value().size(), 2u);
  EXPECT_EQ(servers_of(first.id).size(), 2u);
}

// The cap is 1,000 servers per feed: 1,500 links give kept 1000 and dropped 500.
TEST_F(RefreshTest, ATruncatedFeedIsAnnouncedAndDeletesNothing) {
  auto sub = add(testing::trojan_links(1, 1500));
  auto events = app_.payloads("subscription-truncated");
  ASSERT_EQ(events.size(), 1u);
  // The doubled braces are fmt's escape for literal ones; only the last pair takes the id.
  EXPECT_EQ(events[0].dump(), fmt::format(R"({{"dropped":500,"kept":1000,"subscription_id":"{}"}})", sub.id));
  EXPECT_EQ(servers_of(sub.id).size(), 1000u);

  // The next feed lists servers 501..2000: the first 1,000 of them are merged,
  // and the stored 1..500 stay although the kept part no longer lists them.
  app_.clear_events();
  log::Capture capture;
  feed_ = testing::trojan_links(501, 1500);
  auto merged = refresh_subscription(app_, sub.id, source());
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->size(), 1000u);
  // Index 0 is the second refresh's event only because the earlier one was cleared above.
  EXPECT_EQ(app_.payloads("subscription-truncated").at(0)["dropped"], 500);
  // Servers 501..1500 are kept from the feed. 501..1000 match stored records and 1001..1500 are
  // new, so the original 1,000 grow by 500.
  EXPECT_EQ(servers_of(sub.id).size(), 1500u);
  EXPECT_TRUE(
      capture.contains("[subscription/refresh] Mine: feed truncated (dropped=500), skipping stale-delete to "
                       "avoid removing servers beyond the cap"));
}

TEST_F(RefreshTest, MergeKeepsWhatTheUserAndTheTestsGaveAServer) {
  feed_ = testing::trojan_links(1, 3);
  auto sub = add(feed_);
  const auto s1 = by_name(sub.id, "S1");
  const auto s2 = by_name(sub.id, "S2");
  // Gives S1 a favourite mark, a failed probe and a latency of 321, none of which a feed can
  // supply, so finding them later proves the record was updated in place.
  ASSERT_TRUE(server::mutate_server(app_, s1.id, [](server::Server& s) {
    s.favorite = true;
    server::set_probe_failure(s);
    server::set_url_test_latency(s, 321);
  }));
  // The ping of 42 is there to be lost: S2 changes port, and its replacement must not inherit it.
  ASSERT_TRUE(server::mutate_server(app_, s2.id, [](server::Server& s) { server::set_probe_success(s, 42); }));
  // Separates the time of the merge from the time of adding, so a kept added_at can be told from a
  // new one.
  clock_.advance(std::chrono::hours(1));

  // S1 renamed with a new password; S2 now on another port; S3 with its
  // address in capitals; a new S4 first in the feed.
  feed_ =
      "trojan://pw4@s4.example:443#S4\n"
      "trojan://new@s1.example:443?type=ws&path=/x#Renamed\n"
      "trojan://pw2@s2.example:8443#S2\n"
      "trojan://pw3@S3.example:443#S3\n";
  auto merged = refresh_subscription(app_, sub.id, source());
  ASSERT_TRUE(merged) << merged.error();
  // The result follows the feed's order, with the new S4 first, not the order of the stored
  // records.
  EXPECT_EQ(names(*merged), (std::vector<std::string>{"S4", "Renamed", "S2", "S3"}));

  auto renamed = by_name(sub.id, "Renamed");
  // Name and password both changed, yet the id stayed, so neither takes part in matching a feed
  // server to its record.
  EXPECT_EQ(renamed.id, s1.id);
  EXPECT_TRUE(renamed.favorite);
  EXPECT_EQ(renamed.status, "unavailable");
  EXPECT_EQ(renamed.ping, std::nullopt);
  EXPECT_EQ(renamed.url_test_latency, 321u);
  EXPECT_EQ(renamed.added_at, s1.added_at);
  EXPECT_EQ(renamed.password, "new");
  EXPECT_EQ(renamed.transport_type, "ws");
  EXPECT_EQ(renamed.ws_path, "/x");
  EXPECT_EQ(renamed.subscription_id, sub.id);
  // The returned entry equals the stored record, so callers see the kept id and test results too.
  EXPECT_EQ(merged->at(1), renamed);

  auto moved = by_name(sub.id, "S2");
  // The port is part of the match: 8443 instead of 443 makes this a new server with a new id and
  // added_at.
  EXPECT_NE(moved.id, s2.id);
  EXPECT_EQ(moved.ping, std::nullopt);
  EXPECT_EQ(moved.added_at, time::now_rfc3339());
  // Addresses are compared with their case, so S3.example is a new server and s3.example goes.
  EXPECT_EQ(by_name(sub.id, "S3").address, "S3.example");
  EXPECT_EQ(servers_of(sub.id).size(), 4u);  // the old S2 and s3.example went as stale

  auto saved = list_subscriptions(app_).value().at(0);
  EXPECT_EQ(saved.last_updated, time::now_rfc3339());
  EXPECT_EQ(saved.format, "url-list");
}

TEST_F(RefreshTest, RepeatedKeysAndDuplicatesOfOtherServers) {
  auto sub = add(testing::trojan_links(1, 1));
  const auto original = by_name(sub.id, "S1");
  // This server has no subscription_id, so it lies outside the set the refresh may update or
  // delete.
  ASSERT_TRUE(server::add_server(app_, server::Server{.id = "hand",
                                                      .name = "Hand",
                                                      .address = "h.example",
                                                      .port = 443,
                                                      .protocol = "trojan",
                                                      .status = "available",
                                                      .password = "hp"}));
  // Same key twice: the first updates S1, the second becomes a new server,
  // the third (same key, uuid and password as the second) is refused; the
  // hand-added server's twin is refused too.
  feed_ =
      "trojan://pw1@s1.example:443#First\n"
      "trojan://other@s1.example:443#Second\n"
      "trojan://other@s1.example:443#Third\n"
      "trojan://hp@h.example:443#Twin\n";
  auto merged = refresh_subscription(app_, sub.id, source());
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(names(*merged), (std::vector<std::string>{"First", "Second"}));
  // First claims the stored record, which is then taken for the rest of this refresh. Second
  // therefore cannot update it again and is stored separately, its password being different.
  EXPECT_EQ(merged->at(0).id, original.id);
  EXPECT_EQ(server::get_server(app_, "hand").value().name, "Hand");
  // Refusing the twin must not tie the hand-added server to the subscription; otherwise a later
  // refresh could treat it as stale.
  EXPECT_EQ(server::get_server(app_, "hand").value().subscription_id, std::nullopt);
}

TEST_F(RefreshTest, ServersSharingAnEndpointAreMatchedInOrder) {
  // An empty feed gives a subscription without servers, so the two records can be added with known
  // ids.
  auto sub = add("");
  // The passwords equal the ids and match neither feed password, so only the order of the records
  // can decide who gets which.
  for (const char* id : {"early", "late"}) {
    ASSERT_TRUE(server::add_server(app_, server::Server{.id = id,
                                                        .name = id,
                                                        .address = "s1.example",
                                                        .port = 443,
                                                        .protocol = "trojan",
                                                        .subscription_id = sub.id,
                                                        .status = "available",
                                                        .password = std::string(id)}));
  }
  // Two feed servers on the stored endpoint take the two records in order,
  // each with its own credentials; a refresh of the same feed again keeps
  // every id and adds nothing.
  feed_ = "trojan://pw-a@s1.example:443#A\ntrojan://pw-b@s1.example:443#B\n";
  // Round 0 replaces both passwords. Round 1 meets records that already hold them and must update
  // these again, not refuse the links as duplicates.
  for (int round = 0; round < 2; ++round) {
    auto merged = refresh_subscription(app_, sub.id, source());
    ASSERT_TRUE(merged) << merged.error();
    ASSERT_EQ(merged->size(), 2u) << round;
    EXPECT_EQ(merged->at(0).id, "early") << round;
    EXPECT_EQ(merged->at(1).id, "late") << round;
    EXPECT_EQ(server::get_server(app_, "early").value().password, "pw-a");
    EXPECT_EQ(server::get_server(app_, "late").value().password, "pw-b");
    EXPECT_EQ(servers_of(sub.id).size(), 2u) << round;
  }

  // One feed server left on the endpoint takes the first record; the other is stale.
  feed_ = "trojan://pw-b@s1.example:443#B\n";
  auto merged = refresh_subscription(app_, sub.id, source());
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(merged->size(), 1u);
  // The link carries the password stored in "late", yet "early" is matched because credentials do
  // not count. It becomes B with that password, and "late" is deleted.
  EXPECT_EQ(merged->at(0).id, "early");
  EXPECT_EQ(names(servers_of(sub.id)), (std::vector<std::string>{"B"}));
}

// Without this rule a feed that is briefly empty, or a web page served in its place, would make
// every stored server look stale.
TEST_F(RefreshTest, AFeedWithoutServersRemovesNothing) {
  auto sub = add(testing::trojan_links(1, 2));
  clock_.advance(std::chrono::minutes(5));
  for (const char* feed : {"", "<html><body>Welcome</body></html>\nhttp://not-a-link/\n"}) {
    feed_ = feed;
    auto merged = refresh_subscription(app_, sub.id, source());
    ASSERT_TRUE(merged) << merged.error();
    // The merge reports what it took from the feed, which is nothing, and not the two servers that
    // stay.
    EXPECT_TRUE(merged->empty());
    EXPECT_EQ(servers_of(sub.id).size(), 2u);
  }
  auto saved = list_subscriptions(app_).value().at(0);
  EXPECT_EQ(saved.format, "url-list");
  // The refresh still counts as a success: the time moves on by the five minutes the clock
  // advanced.
  EXPECT_EQ(saved.last_updated, time::now_rfc3339());
}

TEST_F(RefreshTest, FailuresBeforeTheMergeChangeNothing) {
  auto sub = add(testing::trojan_links(1, 2));
  const auto servers_before = server::list_servers(app_).value();
  const auto subs_before = list_subscriptions(app_).value();
  // With the clock moved, a stray write of last_updated would show up in the comparison at the
  // end.
  clock_.advance(std::chrono::minutes(5));

  EXPECT_EQ(refresh_subscription(app_, "nope", source()).error(), "Subscription nope not found");
  auto failing = [](const std::string&, std::uint64_t) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("HTTP error: 404 Not Found"));
  };
  // The source's error is passed on unchanged.
  EXPECT_EQ(refresh_subscription(app_, sub.id, failing).error(), "HTTP error: 404 Not Found");
  // A broken vmess link fails the whole refresh, whereas the web page in the previous test merely
  // yields no servers.
  feed_ = "vmess://###";
  auto bad = refresh_subscription(app_, sub.id, source());
  EXPECT_FALSE(bad);

  // Whole records are compared, so a change to any compared field would be noticed, not only an
  // added or removed server.
  EXPECT_EQ(server::list_servers(app_).value(), servers_before);
  EXPECT_EQ(list_subscriptions(app_).value(), subs_before);
}

TEST_F(RefreshTest, AnEditMadeDuringTheDownloadIsKept) {
  auto sub = add(testing::trojan_links(1, 1));
  // Runs the edit inside the source, after the refresh has begun and before it saves its outcome.
  auto renaming = [&](const std::string&, std::uint64_t) -> std::expected<std::string, std::string> {
    auto edited = sub;
    edited.name = "Renamed meanwhile";
    edited.auto_update_interval = 12;
    EXPECT_TRUE(update_subscription(app_, edited));
    return testing::trojan_links(1, 1);
  };
  ASSERT_TRUE(refresh_subscription(app_, sub.id, renaming));
  auto saved = list_subscriptions(app_).value().at(0);
  // Saving back a copy read before the download would restore the old name and interval, so the
  // refresh has to apply its changes to the record as it stands afterwards.
  EXPECT_EQ(saved.name, "Renamed meanwhile");
  EXPECT_EQ(saved.auto_update_interval, 12u);
  EXPECT_EQ(saved.format, "url-list");
}

TEST_F(RefreshTest, ASubscriptionDeletedDuringItsDownloadGetsNoServers) {
  auto sub = add("");
  ASSERT_TRUE(server::add_server(app_, server::Server{.id = "hand",
                                                      .name = "Hand",
                                                      .address = "h.example",
                                                      .port = 443,
                                                      .protocol = "trojan",
                                                      .status = "available",
                                                      .password = "hp"}));
  // Captured by reference, so it holds the id removed by the latest download and shows which
  // subscription each call lost.
  std::string deleted_id;
  auto deleting = [&](const std::string&, std::uint64_t) -> std::expected<std::string, std::string> {
    const auto subs = list_subscriptions(app_).value();
    // During a first fetch the test does not know the new id yet, but the record is already stored
    // and comes last in the list.
    deleted_id = subs.back().id;
    EXPECT_TRUE(delete_subscription(app_, deleted_id));
    return testing::trojan_links(1, 3);
  };
  // The download itself succeeds with three links, so this error shows that existence is checked
  // again before servers are stored.
  EXPECT_EQ(refresh_subscription(app_, sub.id, deleting).error(), fmt::format("Subscription {} not found", sub.id));
  EXPECT_EQ(deleted_id, sub.id);

  // The first fetch runs into the same check, because its own new record is deleted while the feed
  // is being fetched.
  auto added = add_subscription_with_fetch(app_, "https://feeds.example/other", "Other", deleting);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), fmt::format("Subscription {} not found", deleted_id));
  // Confirms that the second call removed a different, newly created subscription and not a
  // leftover of the first.
  EXPECT_NE(deleted_id, sub.id);

  // Nothing was stored for either, and the rest of the store is untouched.
  const auto all = server::list_servers(app_).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "hand");
  EXPECT_TRUE(list_subscriptions(app_).value().empty());
}

}  // namespace
}  // namespace zentor::subscription
