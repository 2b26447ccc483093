/*
 * Checks how the system proxy is read, set, cleared and repaired, with an in-memory tool in place
 * of networksetup. The first tests feed output texts straight to the parsers. The others go
 * through the commands, a ProxyState or a ProxyManager, and compare the recorded argument lists,
 * the proxies left in the fake, the events and the record file. An install reads the current
 * settings, then applies three proxies; a release switches them off, and a record on disk lets the
 * next start finish a release that did not happen. The fixture's tests share one app handle, whose
 * events are cleared before each test.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "commands/proxy.hpp"
#include "proxy/fake_networksetup.hpp"
#include "proxy/macos.hpp"
#include "proxy/manager.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "utils/log.hpp"

namespace zentor::proxy {
namespace {

using testing::FakeNetworkSetup;
using Args = std::vector<std::string>;

constexpr const char* kHeader = "An asterisk (*) denotes that a network service is disabled.\n";

// An enabled service named exactly "Wi-Fi" wins wherever it stands; otherwise the first enabled
// one is taken, and "Wi-Fi" is the fallback when none is left. In "*Ethernet", "* Wi-Fi" both are
// disabled, so the expected "Wi-Fi" is that fallback. Names are trimmed, blank lines skipped, and
// a byte that is not valid UTF-8 becomes U+FFFD.
TEST(NetworkSetupParsing, PrimaryService) {
  struct Case {
    std::string listing;
    std::string service;
  };
  const Case cases[] = {
      {std::string(kHeader) + "*Wi-Fi\nEthernet\n", "Ethernet"},
      {std::string(kHeader) + "Ethernet\nWi-Fi\n", "Wi-Fi"},
      {std::string(kHeader) + "  Thunderbolt Bridge  \r\n\r\nEthernet\n", "Thunderbolt Bridge"},
      {std::string(kHeader) + "wi-fi\n", "wi-fi"},
      {kHeader, "Wi-Fi"},
      {std::string(kHeader) + "*Ethernet\n* Wi-Fi\n", "Wi-Fi"},
      {"Wi-Fi\nEthernet", "Ethernet"},  // the header line is never a service
      {"", "Wi-Fi"},
      {std::string(kHeader) + "Caf\xC3\xA9\n", "Caf\xC3\xA9"},
      {std::string(kHeader) + "Bad\xFF"
                              "Name\n",
       "Bad\xEF\xBF\xBDName"},
  };
  for (const auto& c : cases) EXPECT_EQ(macos::primary_service_from_listing(c.listing), c.service) << c.listing;
}

// The two parsers are independent: the pair depends on the host alone, so an entry that is off
// still gives one, and an entry that is on without a host gives none. A missing port line or value
// does matter less than the host: "proxy.lan" with no port gives an empty port text.
TEST(NetworkSetupParsing, ProxyPairAndEnabled) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string output;
    Pair pair;
    bool enabled;
  };
  const Case cases[] = {
      {"Enabled: Yes\nServer: 10.0.0.1\nPort: 8080\nAuthenticated Proxy Enabled: 0\n", Pair{{"10.0.0.1", "8080"}},
       true},
      {"Enabled: No\nServer: \nPort: 0\n", std::nullopt, false},
      {"Enabled: Yes\nServer:\nPort: 3128\n", std::nullopt, true},  // empty host: no pair even when on
      {"Enabled: Yes\nServer: proxy.lan\nPort:\n", Pair{{"proxy.lan", ""}}, true},
      {"Server: a\nServer: b\r\nPort: 1\nPort: 2\n", Pair{{"b", "2"}}, false},  // later lines win
      {"Port: 1\n", std::nullopt, false},
      {"  Server:   spaced  \n  Port:  99 \n Enabled:  Yes \n", Pair{{"spaced", "99"}}, true},
      {"** Error: The parameters were not valid.\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(macos::proxy_pair_from_output(c.output), c.pair) << c.output;
    EXPECT_EQ(macos::enabled_from_output(c.output), c.enabled) << c.output;
  }
}

// One handle for the whole process, as in the program.
testing::TestApp& process_app() {
  // Never deleted on purpose of lifetime: the handle stays valid until the process ends, whatever
  // order other static objects are destroyed in.
  static auto* app = new testing::TestApp();
  return *app;
}

class SystemProxyTest : public ::testing::Test {
 protected:
  // The handle outlives each test, so events of an earlier one would otherwise be counted in this
  // one.
  void SetUp() override { process_app().clear_events(); }

  bool on(const std::string& kind, const std::string& service = "Wi-Fi") { return tool_.proxy(service, kind).on; }

  // Declared first: the record of a manager lives in this HOME's data folder.
  testing::SandboxHome sandbox_;
  FakeNetworkSetup tool_;
  testing::TestApp& app_ = process_app();
  // Declared after the sandbox and the tool, so it is destroyed before them: a manager still held
  // at the end of a test finds both alive.
  proxy::ProxyState state_;

  std::filesystem::path record_path() const { return sandbox_.data_dir() / std::string(kProxyRecordFileName); }
  // Writes the record as an earlier run would have left it, with the process id chosen by the
  // test. The temporary stream closes at the end of the statement, so the file is complete on
  // return.
  void write_record(const std::string& service, int http, int socks, std::uint32_t pid) {
    std::filesystem::create_directories(sandbox_.data_dir());
    std::ofstream(record_path())
        << nlohmann::json{{"service", service}, {"http_port", http}, {"socks_port", socks}, {"pid", pid}}.dump();
  }
};

TEST_F(SystemProxyTest, SetSystemProxyRunsTheExactSequence) {
  // With web on and SOCKS off, the read takes four calls: the listing, the state of both proxies,
  // and a second "-getwebproxy" for the host and port. SOCKS is off and is not asked again.
  tool_.set("Wi-Fi", "web", {"corp.proxy", "3128", true});
  ASSERT_TRUE(commands::set_system_proxy(app_, state_, tool_, 20000));

  const std::vector<Args> expected = {
      {"-listallnetworkservices"},
      {"-getwebproxy", "Wi-Fi"},
      {"-getsocksfirewallproxy", "Wi-Fi"},
      {"-getwebproxy", "Wi-Fi"},
      {"-listallnetworkservices"},
      {"-setwebproxy", "Wi-Fi", "127.0.0.1", "20001"},
      {"-setwebproxystate", "Wi-Fi", "on"},
      {"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "20001"},
      {"-setsecurewebproxystate", "Wi-Fi", "on"},
      {"-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", "20000"},
      {"-setsocksfirewallproxystate", "Wi-Fi", "on"},
  };
  // Eleven calls in all: four to read, then a fresh listing and six to apply. Each entry is set
  // before its state is switched on, and SOCKS comes last.
  EXPECT_EQ(tool_.calls(), expected);
  EXPECT_EQ(state_.held_ports(), (std::pair<std::uint16_t, std::uint16_t>{20000, 20001}));
  EXPECT_EQ(tool_.proxy("Wi-Fi", "secureweb").port, "20001");
  EXPECT_EQ(tool_.proxy("Wi-Fi", "socks").port, "20000");
  EXPECT_TRUE(app_.payloads("system-proxy-error").empty());
}

TEST_F(SystemProxyTest, ManagerRecordsOriginalAndForgetsItAfterClear) {
  tool_.set("Wi-Fi", "web", {"corp.proxy", "3128", true});
  tool_.set("Wi-Fi", "socks", {"socks.lan", "1080", false});  // off: not read
  ProxyManager manager(app_, tool_, 30000, 30001);
  ASSERT_TRUE(manager.set_system_proxy());
  ASSERT_TRUE(manager.original());
  // The web pair is kept as the original; the SOCKS fields stay empty although socks.lan is
  // entered, because that proxy was off.
  EXPECT_EQ(*manager.original(), (OriginalProxySettings{"manual", "corp.proxy", "3128", std::nullopt, std::nullopt}));
  ASSERT_TRUE(manager.clear());
  EXPECT_FALSE(manager.original());
  EXPECT_FALSE(on("web"));
  EXPECT_FALSE(on("secureweb"));
  EXPECT_FALSE(on("socks"));
  EXPECT_EQ(tool_.proxy("Wi-Fi", "web").server, "127.0.0.1");  // entries stay, only the states go off
}

TEST_F(SystemProxyTest, InstallOverHeldManagerReleasesItFirst) {
  ASSERT_TRUE(commands::set_system_proxy(app_, state_, tool_, 20000));
  // Leaves just the calls of the second install in the record, which the positions below rely on.
  tool_.clear_calls();
  ASSERT_TRUE(commands::set_system_proxy(app_, state_, tool_, 40000));

  auto calls = tool_.calls();
  ASSERT_EQ(calls.size(), 14u);  // release 4, read 3 (all off by then), apply 7
  const std::vector<Args> release = {
      {"-listallnetworkservices"},
      {"-setwebproxystate", "Wi-Fi", "off"},
      {"-setsecurewebproxystate", "Wi-Fi", "off"},
      {"-setsocksfirewallproxystate", "Wi-Fi", "off"},
  };
  EXPECT_EQ(std::vector<Args>(calls.begin(), calls.begin() + 4), release);
  EXPECT_EQ(calls.back(), (Args{"-setsocksfirewallproxystate", "Wi-Fi", "on"}));
  EXPECT_TRUE(on("web") && on("secureweb") && on("socks"));
  EXPECT_EQ(tool_.proxy("Wi-Fi", "web").port, "40001");
  EXPECT_EQ(state_.held_ports(), (std::pair<std::uint16_t, std::uint16_t>{40000, 40001}));
}

TEST_F(SystemProxyTest, FailingFourthStepIsRolledBackByTheRelease) {
  // The same flag is used with "on" by the apply and with "off" by the release, so both stop at
  // it.
  tool_.fail_flag = "-setsecurewebproxystate";
  auto r = commands::set_system_proxy(app_, state_, tool_, 20000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "networksetup -setsecurewebproxystate failed: ** Error: boom");
  EXPECT_EQ(app_.payloads("system-proxy-error"), std::vector<nlohmann::json>{nullptr});
  EXPECT_FALSE(state_.held_ports());
  // The first three steps were applied; the release switched web off again
  // (it stops at the failing flag too, which the ERROR record reports).
  EXPECT_EQ(tool_.proxy("Wi-Fi", "web").port, "20001");
  EXPECT_FALSE(on("web"));
  auto calls = tool_.calls();
  // By index: 0 to 2 read, 3 lists again, 4 to 7 apply up to the failing step, 8 lists for the
  // release, 9 switches web off and 10 fails again. SOCKS is never reached.
  ASSERT_EQ(calls.size(), 11u);  // read 3, apply 5 (the fourth fails), release 3 (stops at the same flag)
  EXPECT_EQ(calls[7], (Args{"-setsecurewebproxystate", "Wi-Fi", "on"}));
  EXPECT_EQ(calls[9], (Args{"-setwebproxystate", "Wi-Fi", "off"}));

  tool_.fail_flag.reset();
  // The failed attempt leaves nothing held, so the same port can be installed again once the tool
  // works.
  ASSERT_TRUE(commands::set_system_proxy(app_, state_, tool_, 20000));
  EXPECT_TRUE(on("web") && on("secureweb") && on("socks"));
}

TEST_F(SystemProxyTest, ClearTwiceAndClearFailureIsOnlyLogged) {
  ASSERT_TRUE(commands::set_system_proxy(app_, state_, tool_, 20000));
  // Succeeds because a manager was held; the second call finds none and gets an error instead.
  EXPECT_TRUE(commands::clear_system_proxy(state_));
  EXPECT_FALSE(on("web") || on("secureweb") || on("socks"));
  auto second = commands::clear_system_proxy(state_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "No active proxy manager to clear");

  ASSERT_TRUE(commands::set_system_proxy(app_, state_, tool_, 20000));
  tool_.fail_flag = "-setwebproxystate";
  // Must exist before the clear, since the failure shows up in the log and nowhere in the returned
  // value.
  log::Capture capture;
  EXPECT_TRUE(commands::clear_system_proxy(state_));
  EXPECT_TRUE(
      capture.contains("Failed to clear system proxy on drop: networksetup -setwebproxystate failed: ** Error: boom"));
  // The manager is given up even though its switch-off failed, so a later clear would find nothing
  // to clear.
  EXPECT_FALSE(state_.held_ports());
}

TEST_F(SystemProxyTest, ClearAndReleaseHeldClearsTwice) {
  // With nothing held the result is empty, which differs from a clear that ran and failed; that is
  // why the check below tests both the result and the value inside it.
  EXPECT_FALSE(state_.clear_and_release_held());
  ASSERT_TRUE(commands::set_system_proxy(app_, state_, tool_, 20000));
  tool_.clear_calls();
  auto r = state_.clear_and_release_held();
  ASSERT_TRUE(r && *r);
  // Two passes of four calls, a listing and three switch-offs each: one from the explicit clear
  // and one from the release that follows it.
  EXPECT_EQ(tool_.calls().size(), 8u);
  EXPECT_FALSE(on("socks"));
}

TEST_F(SystemProxyTest, ServiceChoiceIsFollowedAtEveryCall) {
  // With Wi-Fi disabled, Ethernet is the first enabled service and gets the proxy.
  tool_.services = {{"Wi-Fi", {false, {}}}, {"Ethernet", {}}};
  ASSERT_TRUE(commands::set_system_proxy(app_, state_, tool_, 20000));
  EXPECT_TRUE(tool_.proxy("Ethernet", "web").on);
  EXPECT_FALSE(tool_.proxy("Wi-Fi", "web").on);
  // The clear lists the services again rather than remembering Ethernet. Wi-Fi is enabled now and
  // preferred, so the "off" calls go there and Ethernet's entries stay on.
  tool_.services[0].second.enabled = true;  // Wi-Fi comes back before the clear
  EXPECT_TRUE(commands::clear_system_proxy(state_));
  EXPECT_TRUE(tool_.proxy("Ethernet", "web").on);
  EXPECT_EQ(tool_.calls().back(), (Args{"-setsocksfirewallproxystate", "Wi-Fi", "off"}));
}

TEST_F(SystemProxyTest, ToolThatCannotStart) {
  tool_.cannot_start = true;
  // The readers turn a tool that cannot start into a default: the fallback name, no proxy found,
  // no conflict. The install therefore gets as far as the apply, which is where the error is
  // returned.
  EXPECT_EQ(macos::get_primary_service(tool_), "Wi-Fi");
  EXPECT_FALSE(macos::get_current_proxy(tool_));
  EXPECT_FALSE(commands::check_proxy_conflict(tool_));
  auto r = commands::set_system_proxy(app_, state_, tool_, 20000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to run networksetup: No such file or directory");
  // One event for the whole failed install, although the read, the apply and the release may each
  // meet the same failure.
  EXPECT_EQ(app_.payloads("system-proxy-error").size(), 1u);
}

TEST_F(SystemProxyTest, ConflictCountsWebAndSocksOnly) {
  EXPECT_FALSE(commands::check_proxy_conflict(tool_));
  // Secure web alone is not asked about, so it is no conflict even when on.
  tool_.set("Wi-Fi", "secureweb", {"x", "1", true});
  EXPECT_FALSE(commands::check_proxy_conflict(tool_));
  tool_.set("Wi-Fi", "socks", {"", "1", true});  // on without a host still counts
  EXPECT_TRUE(commands::check_proxy_conflict(tool_));
  auto found = macos::get_current_proxy(tool_);
  ASSERT_TRUE(found);
  // SOCKS is on, so a result exists, but without a host there is no pair to keep and its fields
  // stay at their defaults.
  EXPECT_EQ(*found, OriginalProxySettings{});
}

TEST_F(SystemProxyTest, TopPortIsRefusedWithoutRunningTheTool) {
  auto r = commands::set_system_proxy(app_, state_, tool_, 65535);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Proxy port 65535 leaves no port for the HTTP proxy; choose a lower port");
  // The port is checked before anything is read or released, so a refused call leaves the system
  // as it was.
  EXPECT_TRUE(tool_.calls().empty());
  // The highest port that works: SOCKS on 65534 leaves 65535 for HTTP.
  EXPECT_TRUE(commands::set_system_proxy(app_, state_, tool_, 65534));
  EXPECT_EQ(tool_.proxy("Wi-Fi", "web").port, "65535");
}

TEST_F(SystemProxyTest, ARecordIsKeptWhileTheProxyIsSetAndGoesWithTheRelease) {
  ASSERT_TRUE(commands::set_system_proxy(app_, state_, tool_, 20000));
  struct stat st {};
  ASSERT_EQ(::stat(record_path().c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(record_path());
  EXPECT_EQ(nlohmann::json::parse(in),
            (nlohmann::json{{"service", "Wi-Fi"}, {"http_port", 20001}, {"socks_port", 20000}, {"pid", ::getpid()}}));
  // A release whose switch-off fails keeps it for the next start.
  tool_.fail_flag = "-setwebproxystate";
  // True says that a manager was held and let go, not that the proxy is off; the file that remains
  // is the sign of the failed switch-off.
  EXPECT_TRUE(state_.release_held());
  EXPECT_TRUE(std::filesystem::exists(record_path()));
  tool_.fail_flag.reset();
  ASSERT_TRUE(commands::set_system_proxy(app_, state_, tool_, 20000));
  // Releases the manager held since the line above, removing the record, and also bars later
  // installs.
  EXPECT_TRUE(state_.close());
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  EXPECT_FALSE(on("web") || on("secureweb") || on("socks"));
  // Closed for the quit: no later install switches it on again.
  EXPECT_EQ(commands::set_system_proxy(app_, state_, tool_, 20000).error(), proxy::kProxyQuittingText);
  EXPECT_FALSE(on("web"));
}

TEST_F(SystemProxyTest, TheNextStartSwitchesOffOnlyAProxyLeftAsRecorded) {
  constexpr std::uint32_t kDead = 4'000'000;  // above any process id the kernel hands out
  // The record is dropped when the repair succeeds or when the settings no longer match it. It is
  // kept while its owner is alive, or when the switch-off fails and has to be tried again.
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::string socks_server;  // what the service's SOCKS proxy points at now
    std::optional<std::string> fail_flag;
    bool switched_off;
    bool record_kept;
  };
  const Case cases[] = {
      {"left by a dead program", kDead, "127.0.0.1", std::nullopt, true, false},
      {"held by a live program", 77, "127.0.0.1", std::nullopt, false, true},
      {"changed by the user since", kDead, "corp.proxy", std::nullopt, false, false},
      {"switch-off fails", kDead, "127.0.0.1", "-setsecurewebproxystate", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets web and secure web just as recorded, so the SOCKS server is what decides whether the
    // settings still match. In the third case that one difference is enough to leave all of them
    // alone.
    tool_.set("Wi-Fi", "web", {"127.0.0.1", "20001", true});
    tool_.set("Wi-Fi", "secureweb", {"127.0.0.1", "20001", true});
    tool_.set("Wi-Fi", "socks", {c.socks_server, "20000", true});
    tool_.fail_flag = c.fail_flag;
    write_record("Wi-Fi", 20001, 20000, c.pid);
    log::Capture capture;
    // The liveness check is handed in, so the test needs no real process: 77 counts as running and
    // any other id as dead.
    repair_left_proxy(app_, tool_, [](std::uint32_t pid) { return pid == 77; });
    // Both must be off to count. In the failing case web goes off first, then secure web stops the
    // sequence and SOCKS stays on, so the expected value is false.
    EXPECT_EQ(!on("web") && !on("socks"), c.switched_off);
    EXPECT_EQ(std::filesystem::exists(record_path()), c.record_kept);
    if (c.fail_flag) {
      EXPECT_TRUE(capture.contains("Could not switch off the system proxy left by an earlier run"));
    }
    tool_.fail_flag.reset();
  }
}

// Runs first in its own process under ctest, before any handle is stored.
TEST(SystemProxyNoHandle, FailedApplyWithoutHandleStillFails) {
  FakeNetworkSetup tool;
  // The first setting step of the apply fails, so no proxy has been switched on when the error
  // comes back.
  tool.fail_flag = "-setwebproxy";
  testing::TestApp app;
  proxy::ProxyState state;
  auto r = commands::set_system_proxy(app, state, tool, 20000);
  ASSERT_FALSE(r);
  // The caller gets the tool's own message, trimmed of the spaces and the line break that surround
  // it in the fake's standard error.
  EXPECT_EQ(r.error(), "networksetup -setwebproxy failed: ** Error: boom");
}

}  // namespace
}  // namespace zentor::proxy
