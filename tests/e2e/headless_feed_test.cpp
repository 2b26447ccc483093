// Feeds imported through the router of a headless process, from a loopback
// feed server that the test build of zentor-headless reaches as "feed.test".
#include <gtest/gtest.h>

#include <mutex>

#include "e2e/headless_process.hpp"
#include "subscription/feed_links.hpp"
#include "support/http_server.hpp"
#include "support/sandbox.hpp"
#include "utils/json.hpp"

namespace zentor::testing {
namespace {

// The handler runs on the server's thread and shares feed_ and served_ with the test, so both are
// used under mutex_. server_ is declared after them: they exist before the first request can
// arrive and outlive the server when the fixture is destroyed.
class HeadlessFeedTest : public SandboxTest {
 protected:
  std::mutex mutex_;
  std::string feed_;
  int served_ = 0;
  LoopbackHttpServer server_{[this](httplib::Server& s) {
    s.Get("/feed", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // Counts every request that reaches the handler, which lets a test prove that none did.
      ++served_;
      res.set_content(feed_, "text/plain");
    });
  }};

  int served() {
    std::lock_guard lock(mutex_);
    return served_;
  }
  void serve(std::string feed) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(feed);
  }
  // Runs one command in the test build and returns every output line as JSON.
  std::vector<json::Ordered> run(const std::string& cmd, const json::Ordered& args,
                                 const std::filesystem::path& exe = bin_dir() / "zentor-headless-test-feeds") {
    json::Ordered line = {{"id", 1}, {"cmd", cmd}, {"args", args}};
    // Maps the name feed.test to loopback for this one process. Each run is a new process, so
    // subscriptions pass from one run to the next through the data folder.
    auto r = run_process(exe, {"--stdio"}, line.dump() + "\n", {{"ZENTOR_TEST_FEED_HOSTS", "feed.test=127.0.0.1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<json::Ordered> out;
    // Events and the reply come back in output order, so an event sent during the command stands
    // before the reply.
    for (const auto& l : r.out_lines()) out.push_back(json::Ordered::parse(l));
    return out;
  }
  // Uses the name and not the address, since loopback literals are refused.
  std::string feed_url() const { return server_.url("/feed", "feed.test"); }
};

TEST_F(HeadlessFeedTest, AddsThenRefreshesASubscriptionAndAnnouncesTruncation) {
  serve(trojan_links(1, 2));
  auto added = run("add_subscription_with_fetch", {{"url", feed_url()}, {"name", "Mine"}});
  ASSERT_EQ(added.size(), 1u);
  const auto sub = added[0]["ok"];
  EXPECT_EQ(sub["name"], "Mine");
  EXPECT_EQ(sub["format"], "url-list");
  EXPECT_EQ(sub["auto_update_interval"], 6);

  auto listed = run("list_servers", json::Ordered::object());
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(listed[0]["ok"].size(), 2u);
  const auto s2 = listed[0]["ok"][1];
  EXPECT_EQ(s2["subscription_id"], sub["id"]);

  // The new feed holds 1001 links and overlaps the old one in its first link. With 1000 kept, one
  // is dropped.
  serve(trojan_links(2, 1001));
  auto refreshed = run("fetch_subscription", {{"id", sub["id"]}});
  // Two lines: the truncation event, then the reply.
  ASSERT_EQ(refreshed.size(), 2u);
  EXPECT_EQ(refreshed[0]["event"], "subscription-truncated");
  EXPECT_EQ(refreshed[0]["payload"].dump(),
            fmt::format(R"({{"dropped":1,"kept":1000,"subscription_id":{}}})", sub["id"].dump()));
  const auto servers = refreshed[1]["ok"];
  ASSERT_EQ(servers.size(), 1000u);
  // The server known from the first fetch keeps its id and the time it was added instead of being
  // stored as new.
  EXPECT_EQ(servers[0]["id"], s2["id"]);
  EXPECT_EQ(servers[0]["added_at"], s2["added_at"]);
}

TEST_F(HeadlessFeedTest, LoopbackLiteralsStayRefusedAndTheShippedProgramHasNoSwitch) {
  serve(trojan_links(1, 1));
  auto literal = run("add_subscription_with_fetch", {{"url", server_.url("/feed")}, {"name", "L"}});
  EXPECT_EQ(literal.at(0)["err"], "URL points to a private/internal IP address");
  auto listed = run("list_subscriptions", json::Ordered::object());
  // The refused fetch still leaves the subscription stored, with the format at "auto" and no
  // update time.
  ASSERT_EQ(listed.at(0)["ok"].size(), 1u);
  EXPECT_EQ(listed[0]["ok"][0]["format"], "auto");
  EXPECT_EQ(listed[0]["ok"][0]["last_updated"], "");

  // The shipped program ignores the test variable: the name does not lead to
  // the loopback server (normally the lookup fails outright).
  auto shipped = run("add_subscription_with_fetch", {{"url", feed_url()}, {"name", "S"}}, headless_exe());
  EXPECT_TRUE(shipped.at(0).contains("err")) << shipped.at(0).dump();
  // Covers both attempts: neither the literal nor the shipped program got through to the handler.
  EXPECT_EQ(served(), 0);
}

}  // namespace
}  // namespace zentor::testing
