// The connection flows end to end: zentor-headless --stdio with the stand-in
// engine and the networksetup stand-in, every server and web site on loopback.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "e2e/headless_session.hpp"
#include "e2e/loopback.hpp"
#include "support/sandbox.hpp"

namespace zentor::testing {
namespace {

using Json = nlohmann::json;

// Each test drives its own headless process through session_ and checks the outcome from several
// sides: the reply, the events, the log, the proxy state file and the running engine processes.
// Tests that look at events around one step clear the recorded ones first, because states() and
// payloads() return all that have gathered since the last clear.
class ConnectionFlowTest : public SandboxTest {
 protected:
  // The state file path has to be known before the session starts, since the child gets it through
  // its environment when it is spawned.
  void SetUp() override {
    proxy_state_ = sandbox_.home() / "networksetup.json";
    session_ = std::make_unique<HeadlessSession>(
        std::vector<std::pair<std::string, std::string>>{{"ZENTOR_NETWORKSETUP_STATE", proxy_state_.string()}});
    // Needs a running session, so it comes last.
    use_plain_engine_on_a_free_port(*session_);
  }
  // Uses call() and ignores the reply, because a test may have disconnected already or never
  // connected. The process must then exit with 0 once its input closes, and every line it printed
  // must have been an event or a reply.
  void TearDown() override {
    // Null when starting the session threw in SetUp; gtest still runs TearDown then.
    if (session_) {
      session_->call("disconnect");
      EXPECT_EQ(session_->finish(), 0);
      EXPECT_TRUE(session_->stray_lines().empty());
    }
  }

  // Reads the whole configuration, changes one key and writes everything back, so the other
  // settings keep their current values.
  void set_config(const std::string& key, Json value) {
    auto config = session_->ok("get_config");
    config[key] = std::move(value);
    session_->ok("update_config", {{"config", config}});
  }

  // The three proxies of "Wi-Fi" in the stand-in's state file.
  Json wifi_proxies() {
    // Read afresh on each call, so the result shows what the file holds at that moment. Gives null
    // when the file does not exist or has no "Wi-Fi" service.
    std::ifstream in(proxy_state_);
    if (!in) return nullptr;
    auto doc = Json::parse(in);
    for (const auto& s : doc["services"]) {
      // The order matters to callers: index 0 is web, 1 is secure_web and 2 is socks.
      if (s["name"] == "Wi-Fi") return Json{s["web"], s["secure_web"], s["socks"]};
    }
    return nullptr;
  }

  // Payloads of this event are plain strings, also for "Error"; only get_connection_state returns
  // an object with the error text.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& p : session_->payloads("connection-state-changed")) out.push_back(p.get<std::string>());
    return out;
  }

  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (const auto& e : session_->ok("get_logs")) out.push_back(e["message"].get<std::string>());
    return out;
  }

  // Doubles as the search key for the engine: processes_mentioning() with this path finds the
  // engine of this session and not that of another data folder.
  std::filesystem::path config_file() const { return sandbox_.data_dir() / "sing-box-config.json"; }

  std::filesystem::path proxy_state_;
  std::unique_ptr<HeadlessSession> session_;
};

// Matches at the start only, since the messages end in parts that vary per run, such as a port or
// a duration. The position in the list does not matter.
bool contains_prefix(const std::vector<std::string>& list, const std::string& prefix) {
  for (const auto& s : list) {
    if (s.starts_with(prefix)) return true;
  }
  return false;
}

// One connection is carried through its whole life, and each stage builds on the state the one
// before left behind, so the order of the blocks cannot be changed.
TEST_F(ConnectionFlowTest, ConnectTrafficSwitchReloadDisconnect) {
  FakeProxyServer first, second;
  WebServer web(64 * 1024);
  session_->ok("add_server", {{"server", loopback_vless_server("srv-1", "First", first.port())}});
  session_->ok("add_server", {{"server", loopback_vless_server("srv-2", "Second", second.port())}});

  // A command without a result replies with null, which equals a default-built Json.
  EXPECT_EQ(session_->ok("connect", {{"serverId", "srv-1"}}), Json());
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  EXPECT_EQ(session_->ok("get_connection_state"), "Connected");
  // The mask keeps just the nine permission bits, which must be exactly 0600: the file is readable
  // and writable by its owner and nobody else.
  EXPECT_EQ(std::filesystem::status(config_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(session_->ok("get_config")["last_server_id"], "srv-1");

  auto ports = session_->ok("get_active_ports");
  std::uint16_t socks = ports["socks"], http = ports["http"];
  // The HTTP port follows the SOCKS port directly, as with 1080 and 1081.
  EXPECT_EQ(http, socks + 1);
  auto proxies = wifi_proxies();
  // Web and secure web both go to the HTTP port; only the third entry uses the SOCKS port.
  EXPECT_EQ(proxies[0], (Json{{"enabled", true}, {"server", "127.0.0.1"}, {"port", http}}));
  EXPECT_EQ(proxies[1], (Json{{"enabled", true}, {"server", "127.0.0.1"}, {"port", http}}));
  EXPECT_EQ(proxies[2], (Json{{"enabled", true}, {"server", "127.0.0.1"}, {"port", socks}}));

  // Both inbounds must deliver the full body of 65536 bytes. With socks5h the proxy, not the
  // client, resolves host names.
  EXPECT_EQ(fetch_through("socks5h://127.0.0.1:" + std::to_string(socks), web.url()), 64u * 1024);
  EXPECT_EQ(fetch_through("http://127.0.0.1:" + std::to_string(http), web.url()), 64u * 1024);
  ASSERT_TRUE(session_->wait_event("traffic-stats", [](const Json& p) { return p["download"] > 0; }));
  // Polled because the counter may lag behind the transfers. Two bodies make 2 * 65536 = 131072
  // bytes, and the check is >= since other traffic may be counted too.
  ASSERT_TRUE(wait_for([&] { return session_->ok("get_traffic_stats")["download"] >= 2 * 64 * 1024; },
                       std::chrono::seconds(20)));

  // Without this, states() would still begin with the two events of the first connect.
  session_->clear_events();
  EXPECT_EQ(session_->ok("switch_server", {{"serverId", "srv-2"}}), Json());
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  EXPECT_EQ(session_->ok("get_config")["last_server_id"], "srv-2");
  // The downloads through the first server must not carry over: the counters start again with the
  // switch.
  EXPECT_EQ(session_->ok("get_traffic_stats")["upload"], 0);
  // Reuses the port number read before the switch, so this also proves that the local ports stay
  // the same.
  EXPECT_EQ(fetch_through("socks5h://127.0.0.1:" + std::to_string(socks), web.url()), 64u * 1024);

  // Saving the setting does not touch the running engine's events checked below; they are cleared
  // after it, and the reload has to produce its own Connecting and Connected.
  set_config("routing_mode", "rules");
  session_->clear_events();
  EXPECT_EQ(session_->ok("reload_config"), Json());
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  auto logs = log_messages();
  // The log covers the whole run, so the connect, the switch and the reload must all still be in
  // it.
  EXPECT_TRUE(contains_prefix(logs, "Hot-reloaded config via SIGHUP (routing_mode=rules)"));
  EXPECT_TRUE(contains_prefix(logs, "Switched to server Second (127.0.0.1:"));
  EXPECT_TRUE(contains_prefix(logs, "Connected to First (127.0.0.1:"));

  // The HTTP port from the first connect must also survive the reload.
  EXPECT_EQ(fetch_through("http://127.0.0.1:" + std::to_string(http), web.url()), 64u * 1024);
  ASSERT_TRUE(wait_for([&] { return session_->ok("get_traffic_stats")["download"] > 0; }, std::chrono::seconds(20)));

  session_->clear_events();
  EXPECT_EQ(session_->ok("disconnect"), Json());
  EXPECT_EQ(states(), (std::vector<std::string>{"Disconnecting", "Disconnected"}));
  EXPECT_EQ(session_->ok("get_connection_state"), "Disconnected");
  auto stats = session_->ok("get_cumulative_stats");
  // Connect, switch and reload together count as one session, recorded under the server that was
  // in use at the end.
  ASSERT_EQ(stats["sessions"].size(), 1u);
  EXPECT_EQ(stats["sessions"][0]["server_name"], "Second");
  EXPECT_GT(stats["sessions"][0]["download"], 0);
  for (const auto& p : wifi_proxies()) EXPECT_EQ(p["enabled"], false);
  // No process may still have the config path on its command line, so the engine is gone by the
  // time disconnect has replied.
  EXPECT_TRUE(processes_mentioning(config_file().string()).empty());
  EXPECT_TRUE(contains_prefix(log_messages(), "Disconnected in "));
}

// An unknown id is turned down before any state change: no Connecting event, no log entry, and the
// state stays Disconnected.
TEST_F(ConnectionFlowTest, UnknownServerChangesNothing) {
  EXPECT_EQ(session_->err("connect", {{"serverId", "nope"}}), "Server nope not found");
  EXPECT_TRUE(states().empty());
  EXPECT_TRUE(session_->ok("get_logs").empty());
  EXPECT_EQ(session_->ok("get_connection_state"), "Disconnected");
  // The id is unknown here too, but the missing connection is what gets reported.
  EXPECT_EQ(session_->err("switch_server", {{"serverId", "nope"}}), "Not connected");
  EXPECT_EQ(session_->err("reload_config"), "Not connected");
}

TEST_F(ConnectionFlowTest, PortsExhausted) {
  // Hold the preferred SOCKS port and its whole ladder (above 55535 only the
  // +1 ... +200 steps remain).
  std::vector<int> held;
  // Zero means that no free block has been found yet, which also keeps the loop going.
  std::uint16_t base = 0;
  // Tries 58000, 58300 and so on up to 64900. The highest port touched is 64900 + 200 = 65100, so
  // the 16-bit sum cannot overflow.
  for (std::uint16_t candidate = 58000; candidate < 65000 && base == 0; candidate += 300) {
    // Gives back the incomplete block of the previous candidate before trying the next.
    for (int fd : held) ::close(fd);
    held.clear();
    for (int i = 0; i <= 200; ++i) {
      int fd = listen_loopback(static_cast<std::uint16_t>(candidate + i));
      // One busy port spoils the block; held then has fewer than 201 entries and the candidate is
      // not taken.
      if (fd < 0) break;
      held.push_back(fd);
    }
    // The preferred port plus 200 steps make 201 sockets.
    if (held.size() == 201) base = candidate;
  }
  ASSERT_NE(base, 0);
  FakeProxyServer upstream;
  session_->ok("add_server", {{"server", loopback_vless_server("srv-1", "First", upstream.port())}});
  set_config("proxy_port", base);

  auto text = session_->err("connect", {{"serverId", "srv-1"}});
  EXPECT_TRUE(text.starts_with("Port allocation failed: ")) << text;
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Error"}));
  // The state carries the same text as the error reply, whereas the event payload is just "Error".
  EXPECT_EQ(session_->ok("get_connection_state"), (Json{{"Error", text}}));
  // The sockets must stay open until connect has failed, or the program would find a free port.
  for (int fd : held) ::close(fd);
}

// A failed start has to leave the same text in the reply, the state and the first log entry, and
// must not leave the system proxy switched on.
TEST_F(ConnectionFlowTest, EngineRefusesTheConfiguration) {
  FakeProxyServer upstream;
  // A flow no engine has: the program writes it and leaves the verdict to the engine.
  auto server = loopback_vless_server("srv-1", "First", upstream.port());
  server["flow"] = "xtls-rprx-future";
  session_->ok("add_server", {{"server", server}});

  auto text = session_->err("connect", {{"serverId", "srv-1"}});
  EXPECT_TRUE(text.starts_with("Failed to start sing-box: ")) << text;
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Error"}));
  EXPECT_EQ(session_->ok("get_connection_state"), (Json{{"Error", text}}));
  auto logs = session_->ok("get_logs");
  // Stops the test here if the log is empty, as logs[0] would not exist.
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0]["level"], "error");
  EXPECT_EQ(logs[0]["message"], text);
  for (const auto& p : wifi_proxies()) EXPECT_EQ(p["enabled"], false);
}

TEST_F(ConnectionFlowTest, EngineKilledWhileConnected) {
  FakeProxyServer upstream;
  session_->ok("add_server", {{"server", loopback_vless_server("srv-1", "First", upstream.port())}});
  ASSERT_EQ(session_->ok("connect", {{"serverId", "srv-1"}}), Json());
  auto pids = processes_mentioning(config_file().string());
  // Exactly one match is required before the kill below, which uses pids[0].
  ASSERT_EQ(pids.size(), 1u);
  // Drops the connect's own events, so that the list compared further down holds only what the
  // kill caused.
  session_->clear_events();
  ::kill(pids[0], SIGKILL);

  // The watcher ends the connection at once: the state, the released system
  // proxy and the one Error event come together; the traffic poller, which
  // finds the connection ended, adds nothing.
  ASSERT_TRUE(session_->wait_event("connection-state-changed", [](const Json& p) { return p == "Error"; }));
  // The event above says only "Error"; the reason is found in the state.
  EXPECT_EQ(session_->ok("get_connection_state"), (Json{{"Error", "sing-box process died"}}));
  for (const auto& p : wifi_proxies()) EXPECT_EQ(p["enabled"], false);
  EXPECT_EQ(session_->payloads("connection-state-changed"), (std::vector<Json>{"Error"}));

  session_->clear_events();
  // Disconnect still succeeds after the engine has died, and the history then holds one session
  // with an empty server name.
  EXPECT_EQ(session_->ok("disconnect"), Json());
  auto stats = session_->ok("get_cumulative_stats");
  ASSERT_EQ(stats["sessions"].size(), 1u);
  EXPECT_EQ(stats["sessions"][0]["server_name"], "");
}

// Follows the upstream status from working to down and back to ok. The events are never cleared
// here, so the payload lists show the full history.
TEST_F(ConnectionFlowTest, UpstreamServerDown) {
  FakeProxyServer upstream;
  WebServer web(1024);
  session_->ok("add_server", {{"server", loopback_vless_server("srv-1", "First", upstream.port())}});
  ASSERT_EQ(session_->ok("connect", {{"serverId", "srv-1"}}), Json());
  auto socks = "socks5h://127.0.0.1:" + std::to_string(session_->ok("get_active_ports")["socks"].get<int>());
  // A request that works first shows that the later failures come from shutting the server and not
  // from the setup.
  ASSERT_EQ(fetch_through(socks, web.url()), 1024u);
  EXPECT_TRUE(session_->payloads("upstream-status-changed").empty());

  // With the server gone every request fails at the engine, whose error lines
  // are the only thing the monitor hears: the third within the window is "down".
  upstream.shut();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch_through(socks, web.url()), std::nullopt);
  ASSERT_TRUE(session_->wait_event("upstream-status-changed", [](const Json& p) { return p == "down"; }));
  // Three failures give a single "down", not one event for each.
  EXPECT_EQ(session_->payloads("upstream-status-changed"), (std::vector<Json>{"down"}));
  EXPECT_EQ(session_->ok("get_connection_state"), "Connected");  // the tunnel stays up

  // Disconnecting resets the monitor, which announces the upstream as ok again.
  EXPECT_EQ(session_->ok("disconnect"), Json());
  // Waits first, because the event need not have been read when the disconnect reply arrives.
  ASSERT_TRUE(session_->wait_event("upstream-status-changed", [](const Json& p) { return p == "ok"; }));
  EXPECT_EQ(session_->payloads("upstream-status-changed"), (std::vector<Json>{"down", "ok"}));
}

// Two data folders (two users' sessions, or a test run beside the desktop
// program) that connect at the same moment, preferring the same ports: both end
// Connected, each with its own engine on its own ports.
TEST_F(ConnectionFlowTest, TwoDataFoldersConnectAtTheSameMoment) {
  // A different HOME gives the second process its own data folder, and its own state file keeps
  // the two system proxies apart.
  auto other_home = sandbox_.home() / "second";
  std::filesystem::create_directories(other_home);
  HeadlessSession other(
      {{"HOME", other_home.string()}, {"ZENTOR_NETWORKSETUP_STATE", (other_home / "networksetup.json").string()}});
  auto other_config = other_home / ".local" / "share" / "com.zentor.app" / "sing-box-config.json";
  // Copying the settings makes both processes prefer the same ports, which is what brings about
  // the contest.
  auto settings = session_->ok("get_config");
  other.ok("update_config", {{"config", settings}});

  FakeProxyServer upstream;
  WebServer web(1024);
  for (auto* s : {session_.get(), &other}) {
    s->ok("add_server", {{"server", loopback_vless_server("srv-1", "First", upstream.port())}});
  }
  // send() does not wait, so both connects are under way before either reply is read. Using ok()
  // here would run them one after the other.
  int mine = session_->send("connect", {{"serverId", "srv-1"}});
  int theirs = other.send("connect", {{"serverId", "srv-1"}});
  // Compares the whole reply line, so an error or a missing reply shows up in the failure message.
  EXPECT_EQ(session_->wait_reply(mine), (Json{{"id", mine}, {"ok", nullptr}}));
  EXPECT_EQ(other.wait_reply(theirs), (Json{{"id", theirs}, {"ok", nullptr}}));

  EXPECT_EQ(session_->ok("get_connection_state"), "Connected");
  EXPECT_EQ(other.ok("get_connection_state"), "Connected");
  EXPECT_EQ(processes_mentioning(config_file().string()).size(), 1u);
  EXPECT_EQ(processes_mentioning(other_config.string()).size(), 1u);
  auto ports = session_->ok("get_active_ports");
  auto other_ports = other.ok("get_active_ports");
  // Compared kind by kind: sharing any one of the three ports would mean that one engine answers
  // for both.
  for (const auto& key : {"socks", "http", "clash_api"}) {
    EXPECT_NE(ports[key], other_ports[key]) << key;
  }
  for (const auto& p : {ports, other_ports}) {
    EXPECT_EQ(fetch_through("socks5h://127.0.0.1:" + std::to_string(p["socks"].get<int>()), web.url()), 1024u);
  }

  // TearDown looks after session_ only, so this session is disconnected and finished here.
  EXPECT_EQ(other.ok("disconnect"), Json());
  EXPECT_EQ(other.finish(), 0);
  EXPECT_TRUE(processes_mentioning(other_config.string()).empty());
  EXPECT_EQ(processes_mentioning(config_file().string()).size(), 1u) << "the other folder's disconnect left ours";
}

}  // namespace
}  // namespace zentor::testing
