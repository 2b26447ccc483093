/*
 * Runs the probing commands against local listeners, a local web page and a local SOCKS5 proxy,
 * and checks that the reply and the stored record agree. The fixture builds its Services with a
 * replaceable network and page address, and a test may swap them through use(). A port with a
 * listener stands for a reachable server and a port just given up for a dead one. Several tests
 * seed a latency first, because the point is whether a probe clears it, keeps it or is skipped
 * because of it.
 */
#include "commands/probes.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/services.hpp"
#include "server/net_fixtures.hpp"
#include "server/socks_proxy.hpp"
#include "server/store.hpp"
#include "server/url_test.hpp"
#include "support/http_server.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"

namespace zentor::commands {
namespace {

// The status follows from the latency: with a ping the server starts as available, without one as
// unavailable.
server::Server make(const std::string& id, std::uint16_t port, std::optional<std::uint64_t> ping = std::nullopt) {
  server::Server s;
  s.id = id;
  s.name = "Server " + id;
  s.address = "127.0.0.1";
  s.port = port;
  s.protocol = "trojan";
  s.password = "pw-" + id;
  s.status = ping ? "available" : "unavailable";
  s.ping = ping;
  s.added_at = "2026-01-01T00:00:00+00:00";
  return s;
}

class ProbesTest : public testing::SandboxTest {
 protected:
  ProbesTest() {
    // Plain path only: every probe stays on loopback.
    net_.has_interface = false;
    // The constructor body runs after all members exist, so app_ is ready when Services is built
    // on it.
    use(net_.build());
  }
  // Services whose probes go over that network and measure that page.
  void use(std::shared_ptr<const server::ping::Network> network, std::string url_test_target = "") {
    // A test may call this again after seeding: the new Services replaces the old one on the same
    // app_, and the stored servers stay.
    core::Seams seams;
    seams.network = std::move(network);
    seams.url_test_target = std::move(url_test_target);
    services_ = std::make_unique<core::Services>(app_, std::move(seams));
  }
  Reply call(std::string_view name, const std::string& args = "{}") {
    std::mutex m;
    std::optional<Reply> reply;
    invoke(name, json::Ordered::parse(args), app_, *services_, [&](Reply r) {
      std::lock_guard lock(m);
      reply = std::move(r);
    });
    // A probing command answers only when its probes have ended, so this wait has its own limit of
    // 30 seconds.
    EXPECT_TRUE(testing::wait_for(
        [&] {
          std::lock_guard lock(m);
          return reply.has_value();
        },
        std::chrono::seconds(30)));
    std::lock_guard lock(m);
    return reply ? *reply : Reply(std::unexpected("no reply"));
  }
  void seed(const std::vector<server::Server>& servers) {
    for (const auto& s : servers) ASSERT_TRUE(server::add_server(app_, s));
  }
  server::Server stored(const std::string& id) { return server::get_server(app_, id).value(); }
  std::string file() {
    std::ifstream in(sandbox_.data_dir() / "servers.json");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // A port on which nothing listens.
  static std::uint16_t dead_port() {
    // The listener is destroyed on return, which leaves a port that was just in use and now
    // refuses connections.
    testing::TcpListener l;
    return l.port();
  }
  testing::LoopbackNetwork net_;
  testing::TestApp app_;
  // Declared last and so destroyed first, while the app and the network it was built from still
  // exist.
  std::unique_ptr<core::Services> services_;
};

TEST_F(ProbesTest, PingServerStoresWhatItFound) {
  testing::TcpListener up;
  // The second server starts out available with a latency of 33, so a failed probe has something
  // to clear.
  seed({make("up", up.port()), make("down", dead_port(), 33)});
  auto latency = call("ping_server", R"({"id":"up"})");
  ASSERT_TRUE(latency) << latency.error();
  // The latency is not predictable, so the test compares the reply with the stored value instead
  // of a fixed number.
  EXPECT_EQ(stored("up").ping, latency->get<std::uint64_t>());
  EXPECT_EQ(stored("up").status, "available");

  EXPECT_EQ(call("ping_server", R"({"id":"down"})").error(), "Connection failed: Connection refused");
  EXPECT_EQ(stored("down").ping, std::nullopt);
  EXPECT_EQ(stored("down").status, "unavailable");

  // An unknown id fails without touching the file.
  const auto before = file();
  EXPECT_EQ(call("ping_server", R"({"id":"nope"})").error(), "Server nope not found");
  EXPECT_EQ(file(), before);
}

TEST_F(ProbesTest, TestAllRepliesAndStoresEveryOutcome) {
  // With no servers the command answers an empty list at once and does not create servers.json.
  EXPECT_EQ(call("test_all_servers").value(), json::Ordered::array());
  EXPECT_FALSE(std::filesystem::exists(sandbox_.data_dir() / "servers.json"));

  testing::TcpListener up;
  seed({make("a", up.port()), make("b", dead_port(), 12), make("c", up.port())});
  auto reply = call("test_all_servers");
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->size(), 3u);
  // Collected as a set because the order of the entries is not part of what is checked, only that
  // each server appears.
  std::set<std::string> ids;
  for (const auto& entry : *reply) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry.items()) keys.push_back(k);
    // Both latency and error are present in each entry, and the one that does not apply is null.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "latency", "error"}));
    const auto id = entry["id"].get<std::string>();
    ids.insert(id);
    const auto s = stored(id);
    if (id == "b") {
      EXPECT_TRUE(entry["latency"].is_null());
      EXPECT_EQ(entry["error"], "Connection failed: Connection refused");
      EXPECT_EQ(s.ping, std::nullopt);
      EXPECT_EQ(s.status, "unavailable");
    } else {
      EXPECT_TRUE(entry["error"].is_null());
      EXPECT_EQ(s.ping, entry["latency"].get<std::uint64_t>());
      EXPECT_EQ(s.status, "available");
    }
  }
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(ProbesTest, ServerDeletedWhileTestAllRunsEndsTheCommand) {
  testing::TcpListener up;
  const auto dead = dead_port();
  // The lookup of "gone.test" waits until the test has deleted that server.
  auto released = std::make_shared<std::atomic<bool>>(false);
  // Set when the probe has reached the lookup. Both flags are shared with the lookup function,
  // which is kept by the network and not by this test.
  auto asked = std::make_shared<std::atomic<bool>>(false);
  // A copy is changed here, so the fixture's own network keeps its normal lookup.
  auto n = std::make_shared<server::ping::Network>(*net_.build());
  n->system_lookup = [released, asked, dead](
                         const std::string& host,
                         const std::string&) -> std::expected<std::vector<server::ping::Endpoint>, std::string> {
    *asked = true;
    // Holds the probe of "gone" in flight, so the deletion is sure to happen between its start and
    // the storing of its result.
    testing::wait_for([&] { return released->load(); });
    (void)host;
    // The port is dead, so the probe ends quickly after the release. It then has an outcome to
    // store but no record to store it in.
    return std::vector<server::ping::Endpoint>{*server::ping::Endpoint::parse("127.0.0.1", dead)};
  };
  use(n);
  auto gone = make("gone", 80);
  // A host name is needed here: it has to be resolved, which brings the probe into the blocking
  // lookup.
  gone.address = "gone.test";
  seed({make("kept", up.port()), gone});

  std::mutex m;
  std::optional<Reply> reply;
  // Invoked directly because call() would block until the reply, and the test must delete a server
  // before that.
  invoke("test_all_servers", json::Ordered::object(), app_, *services_, [&](Reply r) {
    std::lock_guard lock(m);
    reply = std::move(r);
  });
  // Waits until one probe is inside the lookup and the other has connected, so both are under way
  // when the server is deleted.
  ASSERT_TRUE(testing::wait_for([&] { return asked->load() && up.has_pending(); }));
  ASSERT_TRUE(server::delete_server(app_, "gone"));
  *released = true;
  ASSERT_TRUE(testing::wait_for([&] {
    std::lock_guard lock(m);
    return reply.has_value();
  }));
  // One record that cannot be stored turns the whole reply into an error, but results stored
  // earlier remain.
  EXPECT_EQ(reply->error(), "Server gone not found");
  EXPECT_EQ(stored("kept").status, "available");  // stored before the failing one
  EXPECT_TRUE(stored("kept").ping.has_value());
}

TEST_F(ProbesTest, AutoSelect) {
  EXPECT_EQ(call("auto_select_server").error(), "No servers available");

  // Measured already: nothing is probed (a probe would mark these unavailable).
  const auto dead = dead_port();
  // The lowest latency wins and a tie goes to the earlier server: b and c both have 40, so b is
  // chosen. The unmeasured d is passed over.
  seed({make("a", dead, 80), make("b", dead, 40), make("c", dead, 40), make("d", dead)});
  const auto before = file();
  EXPECT_EQ(call("auto_select_server").value(), server::to_json(stored("b")));
  EXPECT_EQ(file(), before);
}

TEST_F(ProbesTest, AutoSelectMeasuresWhenNothingIsMeasured) {
  testing::TcpListener up;
  const auto dead = dead_port();
  // None of the three has a latency, so all are probed. Only y has a listener, and it wins
  // although it is not the first.
  seed({make("x", dead), make("y", up.port()), make("z", dead)});
  auto chosen = call("auto_select_server");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ((*chosen)["id"], "y");
  EXPECT_EQ((*chosen)["status"], "available");
  EXPECT_EQ(stored("x").status, "unavailable");

  // Every probe fails: the first server is the choice.
  ASSERT_TRUE(server::delete_server(app_, "y"));
  // Clears the latency so that nothing counts as measured and the command has to probe x and z
  // again.
  ASSERT_TRUE(server::mutate_server(app_, "x", [](server::Server& s) { s.ping.reset(); }));
  EXPECT_EQ(call("auto_select_server").value()["id"], "x");
}

TEST_F(ProbesTest, UrlTestServer) {
  testing::LoopbackHttpServer pages([](httplib::Server& s) {
    s.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  });
  testing::Socks5Proxy proxy;

  // The ping of 55 and the status must survive, since the page test stores its result in a field
  // of its own.
  auto s = make("s", 443, 55);
  seed({s});
  use(net_.build(), pages.url("/generate_204"));
  auto latency = call("url_test_server", fmt::format(R"({{"id":"s","proxyPort":{}}})", proxy.port()));
  ASSERT_TRUE(latency) << latency.error();
  auto expected = s;
  expected.url_test_latency = latency->get<std::uint64_t>();
  EXPECT_EQ(stored("s"), expected);  // ping and status untouched
  // At least one connection shows that the request went through the proxy and did not reach the
  // page directly.
  EXPECT_GE(proxy.connections(), 1);

  const auto before = file();
  // The page is still being served, so a request that fell back to a direct connection would
  // succeed. The failure shows that there is no such fallback.
  auto failed = call("url_test_server", fmt::format(R"({{"id":"s","proxyPort":{}}})", dead_port()));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("URL test request failed: ")) << failed.error();
  EXPECT_EQ(call("url_test_server", fmt::format(R"({{"id":"nope","proxyPort":{}}})", proxy.port())).error(),
            "Server nope not found");
  // Neither failure changes the file, so the latency from the earlier successful test is still
  // stored.
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(call("url_test_server", R"({"id":"s"})").error().starts_with("invalid args `proxyPort`"));
}

}  // namespace
}  // namespace zentor::commands
