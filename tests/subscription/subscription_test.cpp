/*
 * Checks the JSON form of a subscription record and the functions that keep a list of such records
 * in one file. The record test runs a table of texts through strict parsing and conversion, then
 * compares either the text written back or the exact error. The store tests share a fixture that
 * supplies the sandbox and the app, so each begins by putting its own records on disk and reads
 * the results back through the store. Deletion is followed across two files, because removing a
 * subscription also takes its servers out of servers.json.
 */
#include "subscription/subscription.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "server/store.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"

namespace zentor::subscription {
namespace {

Subscription make(std::string id, std::string name = "feed") {
  return {std::move(id), std::move(name), "https://example.com/feed", "auto", "", 6, ""};
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file replaced by renaming a new one over it gets another inode number, while writing into it
// in place keeps the number. A failed stat gives 0.
ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> ids(const std::vector<Subscription>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

TEST(SubscriptionRecord, ReadingAndWriting) {
  struct Case {
    const char* text;
    std::string error;
  };
  // 4294967295 is the largest u32, so it passes while one more and -1 are refused. The first text
  // also has its keys out of order and an unknown "x"; writing it back restores the fixed order
  // and leaves "x" out.
  const Case cases[] = {
      {R"({"group_tag":"","id":"a","name":"n","url":"u","format":"auto","last_updated":"","auto_update_interval":4294967295,"x":1})",
       ""},
      {R"({"id":"a","name":"n","url":"u","format":"auto","last_updated":"","auto_update_interval":4294967296,"group_tag":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","name":"n","url":"u","format":"auto","last_updated":"","auto_update_interval":-1,"group_tag":""})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","name":"n","url":"u","format":"auto","auto_update_interval":6})", "missing field `last_updated`"},
      {R"({"id":"a","id":"a"})", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    auto doc = json::parse_strict(c.text);
    // Errors from parsing and from conversion end up in the same result, so a row need not say
    // which step refuses its text.
    auto r = doc ? subscription_from_json(*doc) : std::unexpected(doc.error());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(
          to_json(*r).dump(),
          R"({"id":"a","name":"n","url":"u","format":"auto","last_updated":"","auto_update_interval":4294967295,"group_tag":""})");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

class SubscriptionStoreTest : public testing::SandboxTest {
 protected:
  std::filesystem::path file() const { return sandbox_.data_dir() / "subscriptions.json"; }
  testing::TestApp app_;
};

TEST_F(SubscriptionStoreTest, AddUpdateAndTheirRefusals) {
  EXPECT_TRUE(list_subscriptions(app_)->empty());
  // Listing before anything was added gives an empty list and must not create the file.
  EXPECT_FALSE(std::filesystem::exists(file()));
  ASSERT_TRUE(add_subscription(app_, make("a")));
  ASSERT_TRUE(add_subscription(app_, make("A")));  // letter case makes another id
  ASSERT_TRUE(add_subscription(app_, make("b")));
  EXPECT_EQ(ids(*list_subscriptions(app_)), (std::vector<std::string>{"a", "A", "b"}));

  // Taken before the three refused calls: a refusal must leave the file as it is, not replace it
  // with equal content.
  auto before = inode(file());
  EXPECT_EQ(add_subscription(app_, make("a", "other")).error(), "Subscription with id a already exists");
  EXPECT_EQ(update_subscription(app_, make("zz")).error(), "Subscription zz not found");
  EXPECT_EQ(delete_subscription(app_, "zz").error(), "Subscription zz not found");
  EXPECT_EQ(inode(file()), before);

  Subscription fetched = make("A", "renamed");
  fetched.format = "base64";
  fetched.last_updated = "2026-12-17T06:10:23.123+00:00";
  ASSERT_TRUE(update_subscription(app_, fetched));
  auto list = *list_subscriptions(app_);
  // An update finds its record by id and replaces it where it stands, so "A" keeps index 1.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "A", "b"}));
  EXPECT_EQ(list[1], fetched);
}

TEST_F(SubscriptionStoreTest, DeleteRemovesExactlyItsServers) {
  ASSERT_TRUE(add_subscription(app_, make("sub")));
  ASSERT_TRUE(add_subscription(app_, make("keep")));
  auto server = [](std::string id, std::optional<std::string> sub) {
    server::Server s;
    s.id = id;
    s.name = id;
    s.address = id;
    s.port = 1;
    s.protocol = "ss";
    s.status = "available";
    s.added_at = "t";
    s.subscription_id = std::move(sub);
    return s;
  };
  // Servers 1 and 4 belong to the deleted subscription, 2 belongs to none and 3 to another. Only 1
  // and 4 may go, and the rest keep their order.
  ASSERT_TRUE(server::add_server(app_, server("1", "sub")));
  ASSERT_TRUE(server::add_server(app_, server("2", std::nullopt)));
  ASSERT_TRUE(server::add_server(app_, server("3", "keep")));
  ASSERT_TRUE(server::add_server(app_, server("4", "sub")));

  ASSERT_TRUE(delete_subscription(app_, "sub"));
  EXPECT_EQ(ids(*list_subscriptions(app_)), std::vector<std::string>{"keep"});
  std::vector<std::string> left;
  auto servers = server::list_servers(app_);
  for (const auto& s : *servers) left.push_back(s.id);
  EXPECT_EQ(left, (std::vector<std::string>{"2", "3"}));
}

TEST_F(SubscriptionStoreTest, DeleteOverAnUnreadableServerFileKeepsItAside) {
  ASSERT_TRUE(add_subscription(app_, make("sub")));
  // This is valid JSON, but the server's id is a number and its other fields are absent, so the
  // failure comes from reading the record, not from the syntax.
  const std::string broken = "{\"servers\": [ {\"id\": 1} ]}";
  std::ofstream(sandbox_.data_dir() / "servers.json") << broken;
  ASSERT_TRUE(delete_subscription(app_, "sub"));
  EXPECT_EQ(slurp(sandbox_.data_dir() / "servers.json"), "{\n  \"servers\": []\n}");
  bool kept = false;
  // The end of the kept file's name is not fixed here, so the folder is searched by prefix and the
  // content compared with the broken text.
  for (const auto& e : std::filesystem::directory_iterator(sandbox_.data_dir())) {
    if (e.path().filename().string().starts_with("servers.json.corrupt-")) kept = slurp(e.path()) == broken;
  }
  EXPECT_TRUE(kept);
}

TEST_F(SubscriptionStoreTest, ServerStepFailureIsReportedButTheSubscriptionIsGone) {
  ASSERT_TRUE(add_subscription(app_, make("sub")));
  // A folder in place of the file makes the read itself fail, which takes a different path from
  // content that cannot be understood. The subscription is removed before this step, so an error
  // from the delete does not mean that nothing changed.
  std::filesystem::create_directories(sandbox_.data_dir() / "servers.json");
  auto r = delete_subscription(app_, "sub");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read file: ")) << r.error();
  EXPECT_TRUE(list_subscriptions(app_)->empty());
}

TEST_F(SubscriptionStoreTest, HandEditedDuplicateIds) {
  // Adding refuses an id already present, so the list is written directly. An update then changes
  // just the first match, whereas a delete removes both.
  SubscriptionStore doc{{make("d", "first"), make("x"), make("d", "second")}};
  std::filesystem::create_directories(sandbox_.data_dir());
  ASSERT_TRUE(config::write_json(file(), doc));
  ASSERT_TRUE(update_subscription(app_, make("d", "updated")));
  auto list = *list_subscriptions(app_);
  EXPECT_EQ(list[0].name, "updated");
  EXPECT_EQ(list[2].name, "second");
  ASSERT_TRUE(delete_subscription(app_, "d"));
  EXPECT_EQ(ids(*list_subscriptions(app_)), std::vector<std::string>{"x"});
}

TEST_F(SubscriptionStoreTest, ConcurrentUpdatesAllReachTheFile) {
  constexpr int kCount = 16;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(add_subscription(app_, make(std::to_string(i))));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCount; ++i) {
    // Each thread rewrites a different record of the same file. If two of them read the list
    // before either wrote it, the later write would bring back an old "feed" record. The index is
    // captured by value because the loop moves on while the thread runs.
    threads.emplace_back([&, i] {
      Subscription s = make(std::to_string(i), "refreshed");
      s.format = "url-list";
      EXPECT_TRUE(update_subscription(app_, s));
    });
  }
  for (auto& t : threads) t.join();
  auto list = list_subscriptions(app_);
  for (const auto& s : *list) {
    EXPECT_EQ(s.name, "refreshed") << s.id;
    EXPECT_EQ(s.format, "url-list") << s.id;
  }
}

}  // namespace
}  // namespace zentor::subscription
