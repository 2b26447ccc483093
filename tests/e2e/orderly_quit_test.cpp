// Quitting in order: zentor-headless --serve and --stdio ended by SIGTERM,
// SIGINT or SIGHUP (connected or during a connect, with a second signal or a
// machine too slow for the quit deadline), and a --stdio session whose input
// ends while connected, all with the stand-in engine and the networksetup
// stand-in. No engine may outlive them and the desktop may not be left
// pointing at their ports.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "e2e/headless_session.hpp"
#include "e2e/loopback.hpp"
#include "e2e/program_folder.hpp"
#include "e2e/serve_process.hpp"
#include "support/sandbox.hpp"

namespace zentor::testing {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kExitLine = "[zentor] Cleaned up sing-box on exit";

class OrderlyQuitTest : public ProgramFolderTest {
 protected:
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

  // While this file holds a number, every networksetup change waits that many ms.
  std::filesystem::path tool_delay_ = sandbox_.home() / "networksetup-delay";
  FakeProxyServer server_;
};

TEST_F(OrderlyQuitTest, AQuitSignalToAStdioSessionQuitsAsTheTrayDoes) {
  struct Case {
    int signo;
    bool during_connect;
    bool second_signal;  // 10 ms after the first
  };
  for (const Case& c :
       {Case{SIGTERM, false, true}, Case{SIGINT, true, false}, Case{SIGHUP, false, false}, Case{SIGTERM, true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.signo << (c.during_connect ? " connecting" : " connected")
                                      << (c.second_signal ? " twice" : ""));
    // During a connect the engine's control API opens late, so the signal
    // lands in the health wait.
    HeadlessSession session({{"ZENTOR_NETWORKSETUP_STATE", proxy_state_.string()},
                             {"ZENTOR_ENGINE_API_DELAY_MS", c.during_connect ? "3000" : "0"}});
    if (session.ok("list_servers").empty()) prepare(session);
    if (c.during_connect) {
      session.send("connect", {{"serverId", "srv-1"}});
      ASSERT_TRUE(session.wait_event("connection-state-changed", [](const Json& p) { return p == "Connecting"; }));
      ASSERT_TRUE(wait_for([&] { return !engines().empty(); }));
    } else {
      ASSERT_EQ(session.ok("connect", {{"serverId", "srv-1"}}), Json());
      ASSERT_EQ(wifi_proxies_on(), (std::vector<bool>{true, true, true}));
    }

    ::kill(session.pid(), c.signo);
    if (c.second_signal) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(session.pid(), c.signo);
    }
    int status = session.finish();
    if (!c.second_signal) {
      EXPECT_EQ(status, 0);
    }
    EXPECT_TRUE(wait_for([&] { return engines().empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(wifi_proxies_on(), (std::vector<bool>{false, false, false}));
  }
}

TEST_F(OrderlyQuitTest, ASlowMachineStillEndsTheQuitWithEveryProxyOff) {
  // Each switch-off takes 2.5 s, so the three outlast the 5 s quit deadline,
  // and a second signal follows 10 ms after the first: neither may end the
  // program between the calls.
  for (bool serve_form : {true, false}) {
    SCOPED_TRACE(serve_form ? "--serve" : "--stdio");
    std::filesystem::remove(tool_delay_);
    std::map<std::string, std::string> env = {{"ZENTOR_NETWORKSETUP_STATE", proxy_state_.string()},
                                              {"ZENTOR_NETWORKSETUP_DELAY_FILE", tool_delay_.string()}};
    std::optional<ServeProcess> serve;
    std::optional<HeadlessSession> session;
    pid_t pid = 0;
    if (serve_form) {
      serve.emplace(sandbox_.home(), env);
      ASSERT_TRUE(serve->wait_ready()) << serve->err();
      if (serve->ok("list_servers").empty()) prepare(*serve);
      ASSERT_EQ(serve->invoke("connect", {{"serverId", "srv-1"}}), (Json{{"ok", nullptr}}));
      pid = serve->pid();
    } else {
      session.emplace(std::vector<std::pair<std::string, std::string>>(env.begin(), env.end()));
      if (session->ok("list_servers").empty()) prepare(*session);
      ASSERT_EQ(session->ok("connect", {{"serverId", "srv-1"}}), Json());
      pid = session->pid();
    }
    ASSERT_EQ(wifi_proxies_on(), (std::vector<bool>{true, true, true}));
    std::ofstream(tool_delay_) << 2500;

    ::kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGTERM);
    if (serve_form) {
      EXPECT_TRUE(serve->wait_exit(std::chrono::seconds(60)));
    } else {
      (void)session->finish();
    }
    EXPECT_EQ(wifi_proxies_on(), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(wait_for([&] { return engines().empty(); }, std::chrono::seconds(30)));
  }
}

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
      EXPECT_NE(diag_log().find("Error stopping sidecar on quit: sing-box sidecar is not running"), std::string::npos);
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
