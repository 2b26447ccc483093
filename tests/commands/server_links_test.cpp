// The command add_server_manual through the router and through zentor-headless.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/router.hpp"
#include "core/services.hpp"
#include "e2e/headless_session.hpp"
#include "server/store.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "utils/log.hpp"

namespace zentor {
namespace {

// Sends the command through the router against an app and services of its own. Tests that add
// servers read the store back with server::list_servers, so a good reply alone does not count as a
// server kept.
class AddServerManual : public testing::SandboxTest {
 protected:
  // Runs the task command and waits for its one reply.
  commands::Reply call(const json::Ordered& args) {
    // The locking lets the reply arrive on another thread: the callback and the polling below both
    // take this mutex before they touch reply. The callback refers to these locals, which is why
    // the method waits for it.
    std::mutex m;
    std::optional<commands::Reply> reply;
    commands::invoke("add_server_manual", args, app_, services_, [&](commands::Reply r) {
      std::lock_guard lock(m);
      reply = std::move(r);
    });
    EXPECT_TRUE(testing::wait_for([&] {
      std::lock_guard lock(m);
      return reply.has_value();
    }));
    std::lock_guard lock(m);
    // A wait that ends without a reply becomes an error Reply with this text, so the caller's own
    // checks fail instead of an empty optional being read.
    return reply.value_or(commands::Reply(std::unexpected("no reply")));
  }

  testing::TestApp app_;

  // Built from app_, so it must stay declared after it: members are constructed in this order and
  // destroyed in reverse.
  core::Services services_{app_};
};

constexpr const char* kLink = "trojan://s3cr3t-pw@example.com:443?sni=sni.example#Home";

TEST_F(AddServerManual, StoresAndRepliesTheNewServer) {
  log::Capture capture;
  auto reply = call({{"vlessLink", kLink}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const auto& r = *reply;
  EXPECT_EQ(r["protocol"], "trojan");
  EXPECT_EQ(r["password"], "s3cr3t-pw");
  EXPECT_EQ(r["name"], "Home");
  EXPECT_EQ(r["status"], "available");
  EXPECT_EQ(r["favorite"], false);
  EXPECT_TRUE(r["ping"].is_null());
  EXPECT_TRUE(r["url_test_latency"].is_null());
  EXPECT_TRUE(r["subscription_id"].is_null());
  // The exact count also catches a key added to or dropped from the reply that no line above
  // names.
  EXPECT_EQ(r.size(), 29u);

  auto stored = server::list_servers(app_);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(server::to_json(stored->front()), r);

  // The same link again: a new id, but address, port, protocol and password repeat.
  auto again = call({{"vlessLink", std::string("  ") + kLink + "\n"}});
  // The link was padded with two spaces in front and a newline behind, yet it gets as far as the
  // duplicate check, so surrounding whitespace is not a parse error.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Server example.com:443 (trojan) already exists");
  EXPECT_EQ(server::list_servers(app_)->size(), 1u);

  // The error returned to the caller quotes the whole link, password included, so this call puts
  // the log checks at the end to a real test.
  auto bad = call({{"vlessLink", "trojan://s3cr3t-pw@example.com"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Missing port in Trojan URL: trojan://s3cr3t-pw@example.com");
  EXPECT_EQ(server::list_servers(app_)->size(), 1u);

  // Links and the parser's texts carry credentials: none reaches the log.
  EXPECT_FALSE(capture.contains("s3cr3t"));
  EXPECT_EQ(capture.text().find("s3cr3t"), std::string::npos);
}

// The import goes on without what the record cannot hold, and says so once.
TEST_F(AddServerManual, DroppedAttributesAreLoggedOnce) {
  log::Capture capture;
  // The short scheme hy2 is accepted and stored under the protocol name hysteria2.
  auto reply = call({{"vlessLink", "hy2://s3cr3t@example.com:443?insecure=1#Hy"}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["protocol"], "hysteria2");
  auto plain = call(
      {{"vlessLink", "ss://YWVzLTI1Ni1nY206czNjcjN0@example.com:8388/?plugin=v2ray-plugin%3Bkey%3Ds3cr3t#Ss"}});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(server::list_servers(app_)->size(), 2u);

  std::vector<std::string> warnings;
  for (const auto& r : capture.records()) {
    if (r.level == log::Level::Warn) warnings.push_back(r.message);
  }
  // Comparing the whole vector proves one warning for each import, in call order. The second names
  // only the plugin and leaves out the key option behind it, which holds a credential.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Server 'Hy' was imported without insecure=1, which the program does not keep",
                          "Server 'Ss' was imported without Shadowsocks plugin v2ray-plugin, which the program does "
                          "not keep"}));
  EXPECT_EQ(capture.text().find("s3cr3t"), std::string::npos);
}

TEST_F(AddServerManual, ArgumentErrors) {
  EXPECT_EQ(call(json::Ordered::object()).error(),
            "invalid args `vlessLink` for command `add_server_manual`: command add_server_manual missing required "
            "key vlessLink");
  // The scheme is compared with its case: VLESS in capitals counts as unsupported although vless
  // is in the list.
  EXPECT_EQ(call({{"vlessLink", "VLESS://id@example.com:443"}}).error(),
            "Unsupported link format. Supported: vless://, vmess://, trojan://, ss://, hysteria2://, hy2://, tuic://");
}

TEST(AddServerManualHeadless, ThroughTheHeadlessShell) {
  testing::SandboxHome sandbox;
  testing::HeadlessSession session;
  auto server = session.ok("add_server_manual", {{"vlessLink", "hy2://pw@[2001:db8::7]:8443#Edge"}});
  EXPECT_EQ(server["address"], "[2001:db8::7]");
  EXPECT_EQ(server["protocol"], "hysteria2");
  EXPECT_EQ(server["name"], "Edge");
  // The session ends before the store and the log file are opened, so both are read after the
  // shell has finished with them.
  EXPECT_EQ(session.finish(), 0);
  // A second app in the same sandbox finds the server through the data folder, which shows that it
  // was saved and not just held by the session.
  testing::TestApp app;
  auto stored = server::list_servers(app);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().id, server["id"]);
  // Nothing of the link reaches the diagnostic log.
  std::ifstream log_file(sandbox.data_dir() / log::kLogFileName);
  std::stringstream text;
  text << log_file.rdbuf();
  EXPECT_EQ(text.str().find("pw@"), std::string::npos);
}

}  // namespace
}  // namespace zentor
