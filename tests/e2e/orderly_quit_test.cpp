// Quitting in order: zentor-headless --serve ended by SIGTERM, SIGINT or
// SIGHUP, and a --stdio session whose input ends while connected, both with the
// stand-in engine and the networksetup stand-in. No engine may outlive them and
// the desktop may not be left pointing at their ports.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "e2e/headless_session.hpp"
#include "e2e/loopback.hpp"
#include "e2e/serve_process.hpp"
#include "support/sandbox.hpp"

namespace zentor::testing {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kExitLine = "[zentor] Cleaned up sing-box on exit";

class OrderlyQuitTest : public SandboxTest {
 protected:
  // Whether the three proxies of "Wi-Fi" are switched on, as the stand-in keeps them.
  std::vector<bool> wifi_proxies_on() const {
    std::ifstream in(proxy_state_);
    if (!in) return {};
    auto doc = Json::parse(in);
    for (const auto& s : doc["services"]) {
      if (s["name"] == "Wi-Fi") {
        return {s["web"]["enabled"].get<bool>(), s["secure_web"]["enabled"].get<bool>(),
                s["socks"]["enabled"].get<bool>()};
      }
    }
    return {};
  }
  std::vector<int> engines() const {
    return processes_mentioning((sandbox_.data_dir() / "sing-box-config.json").string());
  }
  std::string diag_log() const {
    std::ifstream in(sandbox_.data_dir() / "zentor-diag.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A configuration whose preferred SOCKS port is free right now, without TUN mode.
  template <typename Shell>
  void prepare(Shell& shell) {
    use_plain_engine_on_a_free_port(shell);
    shell.ok("add_server", {{"server", loopback_vless_server("srv-1", "First", server_.port())}});
  }

  std::filesystem::path proxy_state_ = sandbox_.home() / "networksetup.json";
  FakeProxyServer server_;
};

TEST_F(OrderlyQuitTest, ASignalToTheServedProgramQuitsAsTheTrayDoes) {
  struct Case {
    int signo;
    bool connected;
  };
  for (const Case& c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, false}}) {
    SCOPED_TRACE(c.signo);
    std::filesystem::remove(sandbox_.data_dir() / "zentor-diag.log");
    ServeProcess serve(sandbox_.home(), {{"ZENTOR_NETWORKSETUP_STATE", proxy_state_.string()}});
    ASSERT_TRUE(serve.wait_ready()) << serve.err();
    if (c.connected) {
      if (serve.ok("list_servers").empty()) prepare(serve);
      ASSERT_EQ(serve.invoke("connect", {{"serverId", "srv-1"}}), (Json{{"ok", nullptr}}));
      ASSERT_EQ(wifi_proxies_on(), (std::vector<bool>{true, true, true}));
      ASSERT_FALSE(engines().empty());
    }

    ::kill(serve.pid(), c.signo);
    EXPECT_EQ(serve.wait_exit(), 0);
    EXPECT_TRUE(engines().empty());
    if (c.connected) {
      EXPECT_EQ(wifi_proxies_on(), (std::vector<bool>{false, false, false}));
      EXPECT_EQ(diag_log().find("Error stopping sidecar on quit"), std::string::npos);
    } else {
      EXPECT_NE(diag_log().find("Error stopping sidecar on quit: sing-box sidecar is not running"),
                std::string::npos);
    }
    EXPECT_EQ(last_line(serve.err()), kExitLine) << serve.err();
  }
}

TEST_F(OrderlyQuitTest, AStdioSessionThatConnectedStopsItsEngineAtTheEndOfInput) {
  HeadlessSession session({{"ZENTOR_NETWORKSETUP_STATE", proxy_state_.string()}});
  prepare(session);
  ASSERT_EQ(session.ok("connect", {{"serverId", "srv-1"}}), Json());
  ASSERT_FALSE(engines().empty());
  ASSERT_EQ(wifi_proxies_on(), (std::vector<bool>{true, true, true}));

  EXPECT_EQ(session.finish(), 0);
  EXPECT_TRUE(engines().empty());
  EXPECT_EQ(wifi_proxies_on(), (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(session.stray_lines().empty());
}

}  // namespace
}  // namespace zentor::testing
