// Connect, disconnect, switch and reload in process: the real stand-in engine
// beside the tests, the system proxy through the in-memory networksetup, the
// services built as the shell builds them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>

#include "core/connection_flow.hpp"

#include "config/app_config.hpp"
#include "core/connection.hpp"
#include "core/logs.hpp"
#include "core/ports.hpp"
#include "core/services.hpp"
#include "core/stats.hpp"
#include "e2e/loopback.hpp"
#include "proxy/fake_networksetup.hpp"
#include "routing/model.hpp"
#include "server/store.hpp"
#include "support/fake_engine_api.hpp"
#include "support/fake_process.hpp"
#include "support/sandbox.hpp"
#include "support/switched_seams.hpp"
#include "support/test_app.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace zentor::core {
namespace {

server::Server make_server(const std::string& id, const std::string& name, std::uint16_t port) {
  server::Server s;
  s.id = id;
  s.name = name;
  s.address = "127.0.0.1";
  s.port = port;
  s.protocol = "vless";
  s.uuid = "5f0c1a4e-3b0e-4d7e-9a55-0c1f4a6b2d10";
  s.tls = false;
  s.status = "available";
  s.added_at = "2026-01-01T00:00:00+00:00";
  return s;
}

class ConnectionTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    core::SidecarManager::Options options;
    options.listener_owner = [this](pid_t pid, std::uint16_t port) {
      if (engine_answer_) return engine_answer_(pid, port);
      return testing::fake_engine_listener_owner(pid, port);
    };
    services_ = std::make_unique<Services>(app_, core::Seams{.clock = &clock_, .runner = &runner_, .tools = &tool_},
                                           std::move(options));
    services_->open_activity(app_);
    auto settings = config::get_config(app_);
    ASSERT_TRUE(settings);
    settings->tun_mode = false;
    int probe = testing::listen_loopback();
    settings->proxy_port = testing::port_of(probe);
    ::close(probe);
    ASSERT_TRUE(config::update_config(app_, *settings));
    ASSERT_TRUE(server::add_server(app_, make_server("srv-1", "First", first_.port())));
    ASSERT_TRUE(server::add_server(app_, make_server("srv-2", "Second", second_.port())));
  }
  void TearDown() override { (void)disconnect(app_, *services_); }

  ConnectionManager& connection() { return services_->connection; }
  SidecarManager& sidecar() { return services_->supervisor; }
  proxy::ProxyState& proxy() { return services_->proxy; }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& p : app_.payloads("connection-state-changed")) out.push_back(p.get<std::string>());
    return out;
  }
  std::vector<core::LogEntry> activity() { return services_->activity->get_logs(); }

  testing::FakeProxyServer first_, second_;
  testing::FakeNetworkSetup tool_;
  testing::SwitchedClock clock_;
  testing::SwitchedRunner runner_;
  testing::TestApp app_;
  std::unique_ptr<Services> services_;
  // Called at each health try in place of the listener check, on the
  // starting thread: a test scripts the engine's life from here.
  std::function<core::ListenerOwner(pid_t, std::uint16_t)> engine_answer_;
};

TEST_F(ConnectionTest, ConnectInPlainMode) {
  ASSERT_TRUE(connect(app_, *services_, "srv-1"));
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  EXPECT_EQ(connection().get_state().kind(), ConnectionState::Kind::Connected);
  EXPECT_TRUE(connection().get_started_at());
  EXPECT_EQ(connection().get_active_server()->id, "srv-1");
  EXPECT_EQ(core::ACTIVE_HTTP_PORT.load(), core::ACTIVE_SOCKS_PORT.load() + 1);
  EXPECT_EQ(proxy().held_ports(),
            (std::pair<std::uint16_t, std::uint16_t>{core::ACTIVE_SOCKS_PORT.load(), core::ACTIVE_HTTP_PORT.load()}));
  EXPECT_TRUE(tool_.proxy("Wi-Fi", "socks").on);
  struct stat st {};
  ASSERT_EQ(::stat((sandbox_.data_dir() / "sing-box-config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(config::get_config(app_)->last_server_id, "srv-1");
  auto logs = activity();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_TRUE(logs[0].message.starts_with("Connected to First (127.0.0.1:")) << logs[0].message;
  EXPECT_EQ(logs[1].message, fmt::format("Connecting to First (127.0.0.1:{})", first_.port()));
}

// Another program takes one of the allocated ports before the engine binds it:
// the engine ends saying so, and connect allocates afresh and starts once
// more, and only once, its control port picked by the system (programs that
// lost the same race would meet again on 9090's ladder). Only the engine's own
// word counts: an engine that ends for another reason or never answers is no
// race, whatever other programs hold meanwhile.
TEST_F(ConnectionTest, PortTakenBeforeTheEngineStartsIsRetriedOnceOnFreshPorts) {
  const std::string taken =
      "FATAL[0000] start service: start inbound/mixed[mixed-in]: listen tcp 127.0.0.1:7890: "
      "bind: address already in use";
  const std::string other = "FATAL[0000] decode config at sing-box-config.json: outbounds[0]: unknown field";
  struct Case {
    std::string name;
    std::vector<std::string> ends;  // how each spawned engine ends; "" answers, "silent" never answers
    bool connected;
    std::string error;
  };
  const Case cases[] = {
      {"taken once", {taken, ""}, true, ""},
      {"taken at the retry too", {taken, taken}, false, "Failed to start sing-box: " + taken},
      {"engine ends for another reason", {other}, false, "Failed to start sing-box: " + other},
      {"engine silent", {"silent"}, false, "Failed to start sing-box: Health check failed after 90 attempts"},
  };
  const std::string_view retry_warning = "a port was taken after the allocation, starting once more on fresh ports";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeRunner runner;
    testing::FakeClock clock;
    testing::Swap<testing::SwitchedRunner, process::Runner> runner_swap(runner_, runner);
    testing::Swap<testing::SwitchedClock, Clock> clock_swap(clock_, clock);
    testing::FakeEngineApi api;
    std::vector<std::uint16_t> socks_ports;
    std::vector<std::uint16_t> control_ports;
    std::vector<int> squatters;  // the other program, on the port the engine lost
    runner.on_spawn([&](const process::Command&) -> std::expected<std::uint32_t, std::string> {
      socks_ports.push_back(core::ACTIVE_SOCKS_PORT.load());
      control_ports.push_back(core::CLASH_API_PORT.load());
      if (socks_ports.size() <= c.ends.size()) {
        const auto& end = c.ends[socks_ports.size() - 1];
        if (end.empty()) api.start();
        if (end == taken) squatters.push_back(testing::listen_loopback(socks_ports.back()));
      }
      return static_cast<std::uint32_t>(40000 + socks_ports.size());
    });
    engine_answer_ = [&](pid_t pid, std::uint16_t port) {
      const auto& end = c.ends.at(socks_ports.size() - 1);
      if (!end.empty() && end != "silent" && runner.alive(static_cast<std::uint32_t>(pid))) {
        runner.send(pid, {process::EventKind::Stderr, end, std::nullopt, std::nullopt});
        runner.send(pid, {process::EventKind::Terminated, {}, 1, std::nullopt});
      }
      return testing::fake_engine_listener_owner(pid, port);
    };
    log::Capture capture;
    auto r = connect(app_, *services_, "srv-1");
    EXPECT_EQ(r.has_value(), c.connected) << (r ? "" : r.error());
    EXPECT_EQ(runner.spawns().size(), c.ends.size());
    ASSERT_EQ(socks_ports.size(), c.ends.size());
    if (c.ends.size() == 2) {
      EXPECT_NE(socks_ports[0], socks_ports[1]);
      EXPECT_NE(control_ports[0], control_ports[1]) << "the first control port is free again, yet not chosen";
    }
    std::size_t warnings = 0;
    for (const auto& record : capture.records()) {
      warnings += record.message.find(retry_warning) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(warnings, c.ends.size() - 1);
    std::size_t errors = 0;
    for (const auto& entry : activity()) errors += entry.level == "error" ? 1 : 0;
    EXPECT_EQ(errors, c.connected ? 0u : 1u) << "a retried start is no failure of its own";
    if (!c.connected) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
    (void)disconnect(app_, *services_);
    runtime::wait_idle();  // the traffic poller has seen Disconnected before the fakes go
    engine_answer_ = nullptr;
    (void)services_->activity->clear_logs();
    for (int fd : squatters) ::close(fd);
  }
}

TEST_F(ConnectionTest, ConnectWhileConnectedTakesTheOldConnectionDownFirst) {
  ASSERT_TRUE(connect(app_, *services_, "srv-1"));
  auto old_pid = sidecar().pid();
  app_.clear_events();
  ASSERT_TRUE(connect(app_, *services_, "srv-2"));
  EXPECT_EQ(states(), (std::vector<std::string>{"Disconnecting", "Disconnected", "Connecting", "Connected"}));
  EXPECT_NE(sidecar().pid(), old_pid);
  EXPECT_EQ(services_->statistics->get_stats().sessions.size(), 1u);
  EXPECT_EQ(connection().get_active_server()->id, "srv-2");
}

// A second connect while one runs (a double click): refused at once with the
// text of an engine already running, and the first goes on untouched to
// Connected: no state, event or activity entry of its own.
TEST_F(ConnectionTest, ConnectWhileAConnectRunsIsRefusedAndChangesNothing) {
  std::optional<std::expected<void, std::string>> second;
  std::vector<std::string> states_before, states_after;
  std::size_t entries_before = 0, entries_after = 0;
  std::optional<std::uint32_t> engine_before, engine_after;
  engine_answer_ = [&](pid_t pid, std::uint16_t port) {
    if (!second) {
      states_before = states();
      entries_before = activity().size();
      engine_before = sidecar().pid();
      second = connect(app_, *services_, "srv-2");
      states_after = states();
      entries_after = activity().size();
      engine_after = sidecar().pid();
    }
    return testing::fake_engine_listener_owner(pid, port);
  };
  ASSERT_TRUE(connect(app_, *services_, "srv-1"));
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), "Failed to start sing-box: sing-box sidecar is already running");
  EXPECT_EQ(states_after, states_before);
  EXPECT_EQ(states_before, (std::vector<std::string>{"Connecting"}));
  EXPECT_EQ(entries_after, entries_before);
  EXPECT_EQ(engine_after, engine_before);
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  EXPECT_EQ(connection().get_active_server()->id, "srv-1");
  for (const auto& entry : activity()) EXPECT_NE(entry.level, "error") << entry.message;
  // Once the first has ended, connecting works again.
  engine_answer_ = nullptr;
  EXPECT_TRUE(connect(app_, *services_, "srv-2"));
}

TEST_F(ConnectionTest, FailedSystemProxyStopsTheEngineAndEndsInError) {
  tool_.fail_flag = "-setsocksfirewallproxy";
  auto r = connect(app_, *services_, "srv-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "networksetup -setsocksfirewallproxy failed: ** Error: boom");
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Error"}));
  EXPECT_EQ(connection().get_state(), ConnectionState::error(r.error()));
  EXPECT_FALSE(connection().get_active_server());
  EXPECT_FALSE(sidecar().pid());
  EXPECT_FALSE(proxy().held_ports());
  EXPECT_FALSE(tool_.proxy("Wi-Fi", "web").on);
}

TEST_F(ConnectionTest, UnwritableConfigurationEndsInError) {
  std::filesystem::create_directories(sandbox_.data_dir() / "sing-box-config.json");
  auto r = connect(app_, *services_, "srv-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to write config file: ")) << r.error();
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Error"}));
  EXPECT_FALSE(sidecar().pid());
  EXPECT_TRUE(disconnect(app_, *services_));
  EXPECT_EQ(connection().get_state().kind(), ConnectionState::Kind::Disconnected);
}

TEST_F(ConnectionTest, TransportTheEngineCannotCarryFailsBeforeAnyEngineStarts) {
  auto h2 = make_server("srv-h2", "Over h2", 9);
  h2.transport_type = "h2";
  ASSERT_TRUE(server::add_server(app_, h2));
  auto r = connect(app_, *services_, "srv-h2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unsupported transport: h2");
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Error"}));
  EXPECT_EQ(connection().get_state(), ConnectionState::error(r.error()));
  EXPECT_FALSE(connection().get_active_server());
  EXPECT_FALSE(sidecar().pid());
  EXPECT_FALSE(proxy().held_ports());
}

TEST_F(ConnectionTest, LastServerSaveKeepsASettingsChangeSavedMeanwhile) {
  std::future<std::expected<void, std::string>> connecting;
  std::unique_lock held(config::config_lock());
  connecting = std::async(std::launch::async, [&] { return connect(app_, *services_, "srv-1"); });
  // "Connected" is out: the last-server save is next, and waits for the lock.
  ASSERT_TRUE(testing::wait_for([&] { return states().size() >= 2; }, std::chrono::seconds(60)));
  ASSERT_EQ(states().back(), "Connected");
  // A settings save from the front end lands before it.
  auto settings = config::get_config(app_);
  ASSERT_TRUE(settings);
  settings->theme = "dark";
  ASSERT_TRUE(config::write_json(sandbox_.data_dir() / config::kConfigFileName, *settings));
  held.unlock();
  ASSERT_TRUE(connecting.get());
  auto after = config::get_config(app_);
  EXPECT_EQ(after->theme, "dark");
  EXPECT_EQ(after->last_server_id, "srv-1");
}

TEST_F(ConnectionTest, DisconnectWithoutConnection) {
  log::Capture capture;
  ASSERT_TRUE(disconnect(app_, *services_));
  EXPECT_EQ(states(), (std::vector<std::string>{"Disconnecting", "Disconnected"}));
  EXPECT_TRUE(capture.contains("No active proxy manager to clear during disconnect"));
  EXPECT_TRUE(capture.contains("Sidecar stop error during disconnect: "));
  EXPECT_TRUE(services_->statistics->get_stats().sessions.empty());
  auto logs = activity();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[0].message.starts_with("Disconnected in "));
  EXPECT_EQ(logs[1].message, "Disconnecting");
}

TEST_F(ConnectionTest, SwitchAndReload) {
  ASSERT_TRUE(connect(app_, *services_, "srv-1"));
  auto started = connection().get_started_at();
  connection().update_traffic(100, 200);
  app_.clear_events();

  auto missing = switch_server(app_, *services_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Server nope not found");
  EXPECT_TRUE(states().empty());

  ASSERT_TRUE(switch_server(app_, *services_, "srv-2"));
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  EXPECT_EQ(connection().get_started_at(), started);
  EXPECT_EQ(connection().get_active_server()->id, "srv-2");
  EXPECT_EQ(connection().get_traffic(), (core::TrafficPair{0, 0}));
  EXPECT_EQ(config::get_config(app_)->last_server_id, "srv-2");
  EXPECT_EQ(activity()[0].message, fmt::format("Switched to server Second (127.0.0.1:{})", second_.port()));

  auto settings = config::get_config(app_);
  settings->routing_mode = config::RoutingMode::Rules;
  ASSERT_TRUE(config::update_config(app_, *settings));
  app_.clear_events();
  ASSERT_TRUE(reload_config(app_, *services_));
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  EXPECT_EQ(activity()[0].message, "Hot-reloaded config via SIGHUP (routing_mode=rules)");
}

TEST_F(ConnectionTest, ReloadRefusedByTheEngineKeepsTheOldConfiguration) {
  ASSERT_TRUE(connect(app_, *services_, "srv-1"));
  auto path = sandbox_.data_dir() / "sing-box-config.json";
  std::ifstream before_in(path);
  std::string before((std::istreambuf_iterator<char>(before_in)), std::istreambuf_iterator<char>());
  // A flow no engine has: the program writes it and leaves the verdict to the engine.
  auto active = connection().get_active_server();
  ASSERT_TRUE(active);
  active->flow = "xtls-rprx-future";
  connection().set_active_server(active);
  app_.clear_events();

  auto r = reload_config(app_, *services_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("sing-box config validation failed!\nstdout: ")) << r.error();
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  EXPECT_EQ(connection().get_state().kind(), ConnectionState::Kind::Connected);
  std::ifstream after_in(path);
  std::string after((std::istreambuf_iterator<char>(after_in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, before);
}

TEST_F(ConnectionTest, ReloadWithoutEngineEndsInError) {
  ASSERT_TRUE(connect(app_, *services_, "srv-1"));
  ASSERT_TRUE(sidecar().stop());
  app_.clear_events();
  auto r = reload_config(app_, *services_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sing-box process PID not available");
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Error"}));
  EXPECT_EQ(connection().get_state(), ConnectionState::error("sing-box process PID not available"));
}

TEST_F(ConnectionTest, EngineSilentAfterReloadOnlyWarns) {
  ASSERT_TRUE(connect(app_, *services_, "srv-1"));
  // The reloaded file names as control port one that a listener holds which
  // hangs up on every request: the engine cannot bind it and keeps its old
  // configuration, and every check of the wait fails at once.
  testing::FakeProxyServer hang_up;
  auto real_api_port = core::CLASH_API_PORT.load();
  core::CLASH_API_PORT = hang_up.port();
  log::Capture capture;
  {
    // The wait's pauses pass only when the test moves the clock; the traffic
    // poller sleeps on the same clock and stays parked once the reload is done.
    testing::FakeClock clock(testing::FakeClock::Sleeps::Block);
    testing::Swap<testing::SwitchedClock, Clock> clock_swap(clock_, clock);
    app_.clear_events();
    auto reload = std::async(std::launch::async, [&] { return reload_config(app_, *services_); });
    // The clock moves only once the reload has begun: before that the poller
    // would poll the hanging-up port while Connected and give the connection up.
    while (reload.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (clock.sleepers() > 0 && connection().get_state().kind() == ConnectionState::Kind::Connecting) {
        clock.advance(std::chrono::milliseconds(200));
      }
    }
    EXPECT_TRUE(reload.get());
    core::CLASH_API_PORT = real_api_port;
  }
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  std::size_t warnings = 0;
  for (const auto& r : capture.records()) {
    if (r.message == "Health check timed out after SIGHUP reload, but sing-box may still be recovering") ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << capture.text();
  EXPECT_EQ(activity()[0].message, "Hot-reloaded config via SIGHUP (routing_mode=global)");
}

// The engine as a scripted process whose id belongs to no process at all
// (above the largest id the kernel hands out), so the signal cannot arrive.
TEST_F(ConnectionTest, SignalToAVanishedEngineFailsBackToConnected) {
  constexpr std::uint32_t kNoSuchProcess = 4'194'400;
  testing::FakeRunner runner;
  testing::Swap<testing::SwitchedRunner, process::Runner> runner_swap(runner_, runner);
  testing::FakeEngineApi api;
  runner.on_output([](const process::Command&) -> std::expected<process::Output, std::string> {
    return process::Output{"", "", 0, std::nullopt};
  });
  runner.on_spawn([&](const process::Command&) -> std::expected<std::uint32_t, std::string> {
    api.start();
    return kNoSuchProcess;
  });
  ASSERT_TRUE(connect(app_, *services_, "srv-1"));
  app_.clear_events();

  auto r = switch_server(app_, *services_, "srv-2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            fmt::format("Failed to send SIGHUP to sing-box (pid {}): No such process (os error 3)", kNoSuchProcess));
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  EXPECT_EQ(connection().get_state().kind(), ConnectionState::Kind::Connected);
  EXPECT_EQ(connection().get_active_server()->id, "srv-1");
  EXPECT_TRUE(disconnect(app_, *services_));
}

}  // namespace
}  // namespace zentor::core
