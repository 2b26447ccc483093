/*
 * Checks that toggling and reordering favourites change only what they should in the stored server
 * list. Records are seeded straight through the store, the commands run through the router, and
 * the result is read back from the store or as the raw bytes of servers.json. Comparing bytes
 * before and after a refused command proves that nothing was written. The last test runs reorders
 * while another thread updates the same records.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "commands/router.hpp"
#include "core/services.hpp"
#include "server/store.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"

namespace zentor::commands {
namespace {

// The id is worked into the name, address and password, so a record whose fields were mixed with
// another's would show up in a comparison.
server::Server make(const std::string& id, bool favorite) {
  server::Server s;
  s.id = id;
  s.name = "Server " + id;
  s.address = id + ".example";
  s.port = 443;
  s.protocol = "trojan";
  s.password = "pw-" + id;
  s.status = "available";
  s.added_at = "2026-01-01T00:00:00+00:00";
  s.favorite = favorite;
  return s;
}

class FavoritesTest : public testing::SandboxTest {
 protected:
  // Task commands answer from the runtime; waits for the one reply.
  Reply call(std::string_view name, const std::string& args) {
    std::mutex m;
    std::optional<Reply> reply;
    invoke(name, json::Ordered::parse(args), app_, services_, [&](Reply r) {
      std::lock_guard lock(m);
      reply = std::move(r);
    });
    EXPECT_TRUE(testing::wait_for([&] {
      std::lock_guard lock(m);
      return reply.has_value();
    }));
    std::lock_guard lock(m);
    return reply ? *reply : Reply(std::unexpected("no reply"));
  }
  void seed(const std::vector<server::Server>& servers) {
    for (const auto& s : servers) ASSERT_TRUE(server::add_server(app_, s));
  }
  std::vector<std::string> order() {
    std::vector<std::string> ids;
    const auto list = server::list_servers(app_).value();
    for (const auto& s : list) ids.push_back(s.id);
    return ids;
  }
  // Returns the raw bytes, so even a rewrite with the same meaning but another layout would be
  // noticed.
  std::string file() {
    std::ifstream in(sandbox_.data_dir() / "servers.json");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  testing::TestApp app_;
  core::Services services_{app_};
};

TEST_F(FavoritesTest, ToggleTurnsOnlyTheFlagOver) {
  auto s = make("a", false);
  // A measured latency gives the toggle something to lose: the whole record is compared
  // afterwards, not just the flag.
  s.ping = 42;
  seed({s, make("b", true)});
  ASSERT_EQ(call("toggle_favorite", R"({"id":"a"})").value(), nullptr);
  auto after = server::get_server(app_, "a").value();
  auto expected = s;
  expected.favorite = true;
  EXPECT_EQ(after, expected);
  // A second toggle must bring back the original record exactly, while b keeps its own flag
  // throughout.
  ASSERT_TRUE(call("toggle_favorite", R"({"id":"a"})"));
  EXPECT_EQ(server::get_server(app_, "a").value(), s);
  EXPECT_TRUE(server::get_server(app_, "b").value().favorite);

  const auto before = file();
  EXPECT_EQ(call("toggle_favorite", R"({"id":"zz"})").error(), "Server zz not found");
  EXPECT_EQ(call("toggle_favorite", "{}").error(),
            "invalid args `id` for command `toggle_favorite`: command toggle_favorite missing required key id");
  EXPECT_EQ(file(), before);
}

TEST_F(FavoritesTest, ReorderPutsFavouritesFirst) {
  struct Case {
    std::string ids;
    std::vector<std::string> order;
  };
  // The seed order is x, a, y, b, c, with a, b and c as favourites. Named favourites come first,
  // then the other favourites in stored order, then the rest in stored order. So ["b"] gives b, a,
  // c, x, y. A repeated id counts once, and an empty list still moves the favourites ahead of x
  // and y.
  const Case cases[] = {
      {R"(["b","a","c"])", {"b", "a", "c", "x", "y"}},
      {R"(["b"])", {"b", "a", "c", "x", "y"}},
      {R"([])", {"a", "b", "c", "x", "y"}},
      {R"(["b","b","a"])", {"b", "a", "c", "x", "y"}},
      {R"(["y","c","x","a"])", {"c", "a", "b", "x", "y"}},  // non-favourites passed over
  };
  for (const auto& c : cases) {
    // Removing the file lets each case start from the same five records in the same order, not
    // from the result of the case before.
    std::filesystem::remove(sandbox_.data_dir() / "servers.json");
    seed({make("x", false), make("a", true), make("y", false), make("b", true), make("c", true)});
    const auto records = server::list_servers(app_).value();
    ASSERT_EQ(call("reorder_favorites", R"({"ids":)" + c.ids + "}").value(), nullptr) << c.ids;
    EXPECT_EQ(order(), c.order) << c.ids;
    // Nothing but the order changes.
    for (const auto& r : records) EXPECT_EQ(server::get_server(app_, r.id).value(), r);
  }
}

TEST_F(FavoritesTest, ReorderNamingAMissingServerWritesNothing) {
  seed({make("x", false), make("a", true), make("b", true)});
  const auto before = file();
  // The first id is valid, yet it is not moved either: the list is accepted as a whole or not at
  // all. Of the two missing ids the first one is reported.
  EXPECT_EQ(call("reorder_favorites", R"({"ids":["b","gone","ghost"]})").error(),
            "Server 'gone' not found during reorder");
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(call("reorder_favorites", R"({"ids":"a"})")
                  .error()
                  .starts_with("invalid args `ids` for command `reorder_favorites`: "));
  EXPECT_EQ(file(), before);
}

// Reorders racing with probe results stored through the same lock: no stored
// latency is lost and no server is lost or doubled.
TEST_F(FavoritesTest, ReorderKeepsConcurrentStores) {
  std::vector<server::Server> servers;
  // Every third server is a favourite: s0, s3, s6 and so on up to s18. The four ids named in the
  // reorders below all belong to these.
  for (int i = 0; i < 20; ++i) servers.push_back(make("s" + std::to_string(i), i % 3 == 0));
  seed(servers);
  std::thread prober([&] {
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(server::mutate_server(app_, "s" + std::to_string(i),
                                        [i](server::Server& s) { server::set_probe_success(s, 100 + i); }));
    }
  });
  for (int round = 0; round < 10; ++round) {
    // Alternating between two lists makes each round change the order, so there is a real rewrite
    // to collide with the other thread.
    ASSERT_TRUE(call("reorder_favorites", round % 2 ? R"({"ids":["s9","s3"]})" : R"({"ids":["s0","s18"]})"));
  }
  // The list is read only after the other thread has finished, so all twenty latencies must be
  // there.
  prober.join();
  auto list = server::list_servers(app_).value();
  ASSERT_EQ(list.size(), 20u);
  for (const auto& s : list) {
    // Dropping the leading s leaves the number, so s7 must hold 107. A reorder that wrote back an
    // older copy of the list would lose some of these.
    EXPECT_EQ(s.ping, 100 + std::stoi(s.id.substr(1))) << s.id;
    EXPECT_EQ(s.status, "available");
  }
}

}  // namespace
}  // namespace zentor::commands
