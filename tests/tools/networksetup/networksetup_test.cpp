// The networksetup stand-in, run as the system-proxy code runs it.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sandbox.hpp"
#include "tools/tool_runner.hpp"

namespace zentor::testing {
namespace {

namespace fs = std::filesystem;

// The tests compare whole output, so this first line of the service list has to match to the byte,
// its final newline included.
constexpr const char* kHeader = "An asterisk (*) denotes that a network service is disabled.\n";
// The reading for a proxy that was never set. The space after "Server:" stays although nothing
// follows it, and the port is 0 rather than blank.
constexpr const char* kOff = "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n";

// Settings pass from one run to the next through the state file, so a test proves a change by
// running a set flag and then reading it back with the matching get flag, or by parsing the file
// itself.
class NetworksetupTest : public SandboxTest {
 protected:
  // The "ns" folder is not created here. The tool has to make it on its first write, and its
  // absence shows that nothing was written.
  fs::path state() const { return sandbox_.home() / "ns" / "state.json"; }

  // The environment is taken by value, so the state path is added to a copy and a caller can reuse
  // its own settings for several runs.
  ToolResult ns(const std::vector<std::string>& args, EnvSettings env = {}) {
    env.emplace_back("ZENTOR_NETWORKSETUP_STATE", state().string());
    return run_tool("networksetup", args, env);
  }

  // Text on stderr fails the check even when the status is 0. Set flags print nothing on success,
  // which is the default for `out`. The labels read args[0], so the list must not be empty.
  void expect_ok(const std::vector<std::string>& args, const std::string& out = "") {
    auto r = ns(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, out) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }

  // Replaces the whole file. The folder is made first because the tool may not have run yet.
  void write_state(const std::string& text) {
    fs::create_directories(state().parent_path());
    write_text(state(), text);
  }
};

TEST_F(NetworksetupTest, DefaultStateIsOneEnabledWifiWithEveryProxyOffAndReadsWriteNothing) {
  expect_ok({"-listallnetworkservices"}, std::string(kHeader) + "Wi-Fi\n");
  for (const char* flag : {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy"}) {
    expect_ok({flag, "Wi-Fi"}, kOff);
  }
  // Checking the folder rather than the file also rules out a lock file left by a read.
  EXPECT_FALSE(fs::exists(state().parent_path()));
}

TEST_F(NetworksetupTest, ApplyAndClearSequencesRoundTripThroughTheStateFile) {
  // Each proxy kind takes two calls, because setting an address does not switch the proxy on.
  const std::vector<std::vector<std::string>> apply = {
      {"-setwebproxy", "Wi-Fi", "127.0.0.1", "20001"},           {"-setwebproxystate", "Wi-Fi", "on"},
      {"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "20001"},     {"-setsecurewebproxystate", "Wi-Fi", "on"},
      {"-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", "20000"}, {"-setsocksfirewallproxystate", "Wi-Fi", "on"},
  };
  for (const auto& args : apply) expect_ok(args);
  const std::string web_on = "Enabled: Yes\nServer: 127.0.0.1\nPort: 20001\nAuthenticated Proxy Enabled: 0\n";
  expect_ok({"-getwebproxy", "Wi-Fi"}, web_on);
  expect_ok({"-getsecurewebproxy", "Wi-Fi"}, web_on);
  expect_ok({"-getsocksfirewallproxy", "Wi-Fi"},
            "Enabled: Yes\nServer: 127.0.0.1\nPort: 20000\nAuthenticated Proxy Enabled: 0\n");

  // Comparing parsed JSON leaves spacing and key order free, but an extra key would fail. The port
  // argument "20001" has to be stored as a number.
  auto doc = nlohmann::json::parse(read_text(state()));
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"services":[{"name":"Wi-Fi","enabled":true,
      "web":{"enabled":true,"server":"127.0.0.1","port":20001},
      "secure_web":{"enabled":true,"server":"127.0.0.1","port":20001},
      "socks":{"enabled":true,"server":"127.0.0.1","port":20000}}]})"));

  // Switching off keeps the server and port entries, as the clear sequence expects.
  for (const char* flag : {"-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate"}) {
    expect_ok({flag, "Wi-Fi", "off"});
  }
  expect_ok({"-getwebproxy", "Wi-Fi"}, "Enabled: No\nServer: 127.0.0.1\nPort: 20001\nAuthenticated Proxy Enabled: 0\n");
  expect_ok({"-getsocksfirewallproxy", "Wi-Fi"},
            "Enabled: No\nServer: 127.0.0.1\nPort: 20000\nAuthenticated Proxy Enabled: 0\n");
  // Directory order is unspecified, hence the sort. The exact list shows that the lock file stays
  // beside the state and that no temporary file is left over.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(state().parent_path())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"state.json", "state.json.lock"}));
}

TEST_F(NetworksetupTest, PreparedStateListsDisabledServicesWithAnAsteriskAndChangesOnlyTheNamedOne) {
  // Keys are left out on purpose: a service without "enabled" counts as enabled and gets no
  // asterisk, and a missing proxy entry reads as off with no server and port 0.
  write_state(R"({"services":[{"name":"Wi-Fi","enabled":false},
                              {"name":"USB 10/100/1000 LAN","socks":{"enabled":true,"server":"10.0.0.1","port":1080}},
                              {"name":"Thunderbolt Bridge"}]})");
  expect_ok({"-listallnetworkservices"}, std::string(kHeader) + "*Wi-Fi\nUSB 10/100/1000 LAN\nThunderbolt Bridge\n");
  expect_ok({"-getsocksfirewallproxy", "USB 10/100/1000 LAN"},
            "Enabled: Yes\nServer: 10.0.0.1\nPort: 1080\nAuthenticated Proxy Enabled: 0\n");
  // The state word is accepted in capitals too, and a proxy can be switched on before it has an
  // address, which then reads as an empty server and port 0.
  expect_ok({"-setwebproxystate", "Thunderbolt Bridge", "ON"});
  expect_ok({"-getwebproxy", "Thunderbolt Bridge"},
            "Enabled: Yes\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n");
  expect_ok({"-getwebproxy", "USB 10/100/1000 LAN"}, kOff);
  expect_ok({"-getwebproxy", "Wi-Fi"}, kOff);
}

TEST_F(NetworksetupTest, BadArgumentsAndUnknownServicesFailWithoutChangingTheState) {
  const std::string invalid = "** Error: The parameters were not valid.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 1 stands for no flag or an unknown one, 4 for a known flag with bad arguments. The
  // values sit at the edges: 65536 is one above the highest port, and "wi-fi" differs from the
  // real name only in case, so service names are case-sensitive although on and off are not.
  const std::vector<Case> cases = {
      {{}, 1, "Usage: networksetup <flag> [arguments...]\n"},
      {{"-setairportpower", "en0", "on"}, 1, "** Error: Unknown option -setairportpower.\n"},
      {{"-getwebproxy", "Ethernet"}, 4, "Ethernet is not a recognized network service.\n" + invalid},
      {{"-setsocksfirewallproxy", "wi-fi", "127.0.0.1", "1"},
       4,
       "wi-fi is not a recognized network service.\n" + invalid},
      {{"-setwebproxystate", "Ethernet", "on"}, 4, "Ethernet is not a recognized network service.\n" + invalid},
      {{"-getwebproxy"}, 4, "Usage: networksetup -getwebproxy <networkservice>\n"},
      {{"-listallnetworkservices", "Wi-Fi"}, 4, "Usage: networksetup -listallnetworkservices\n"},
      {{"-setwebproxy", "Wi-Fi", "127.0.0.1"},
       4,
       "Usage: networksetup -setwebproxy <networkservice> <domain> <port number>\n"},
      {{"-setsecurewebproxystate", "Wi-Fi", "on", "extra"},
       4,
       "Usage: networksetup -setsecurewebproxystate <networkservice> <on off>\n"},
      {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "65536"}, 4, "65536 is not a valid port number.\n" + invalid},
      {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "-1"}, 4, "-1 is not a valid port number.\n" + invalid},
      {{"-setwebproxy", "Wi-Fi", "127.0.0.1", ""}, 4, " is not a valid port number.\n" + invalid},
      {{"-setwebproxy", "Wi-Fi", "", "8080"}, 4, "A domain is required.\n" + invalid},
      {{"-setsocksfirewallproxystate", "Wi-Fi", "yes"}, 4, "yes is not a valid state; use on or off.\n" + invalid},
  };
  for (const auto& c : cases) {
    auto r = ns(c.args);
    // The first case has no arguments, so args[0] would read past the end of the list.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
  // The test starts without a state file, so finding none here proves that no case stored
  // anything.
  EXPECT_FALSE(fs::exists(state()));
  expect_ok({"-getwebproxy", "Wi-Fi"}, kOff);
}

TEST_F(NetworksetupTest, InjectedFailureHitsOnlyTheNamedFlagAndChangesNothing) {
  const EnvSettings fail = {{"ZENTOR_NETWORKSETUP_FAIL", "-setsecurewebproxystate"}};
  auto failed = ns({"-setsecurewebproxystate", "Wi-Fi", "on"}, fail);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "** Error: injected failure\n");
  // Whatever the arguments: the tool fails before looking at them.
  EXPECT_EQ(ns({"-setsecurewebproxystate"}, fail).err, "** Error: injected failure\n");

  // The same environment with another flag must succeed, since the hook compares its value with
  // the flag of the run.
  auto other = ns({"-setwebproxystate", "Wi-Fi", "on"}, fail);
  EXPECT_EQ(other.status, 0) << other.err;
  expect_ok({"-getsecurewebproxy", "Wi-Fi"}, kOff);

  // The hook covers reads as well, and the list is not partly printed before the failure.
  auto read_fail = ns({"-listallnetworkservices"}, {{"ZENTOR_NETWORKSETUP_FAIL", "-listallnetworkservices"}});
  EXPECT_EQ(read_fail.status, 1);
  EXPECT_EQ(read_fail.out, "");
}

TEST_F(NetworksetupTest, RecordsEveryRunsArgumentsAsOneJsonLine) {
  fs::path record = sandbox_.home() / "runs.jsonl";
  const EnvSettings env = {{"ZENTOR_NETWORKSETUP_RECORD", record.string()}};
  ns({"-listallnetworkservices"}, env);
  // The quote, backslash, space and two-byte UTF-8 character must come back unchanged after JSON
  // escaping. The unknown flag in the next run is recorded too, although the tool rejects it.
  ns({"-setwebproxy", "Wi-Fi", "h\"o\\st \xc3\xa9", "1"}, env);
  ns({"-bogus"}, env);
  EXPECT_EQ(recorded_runs(record), (std::vector<std::vector<std::string>>{
                                       {"-listallnetworkservices"},
                                       {"-setwebproxy", "Wi-Fi", "h\"o\\st \xc3\xa9", "1"},
                                       {"-bogus"},
                                   }));
}

TEST_F(NetworksetupTest, BrokenStateFileIsReportedAndNeverOverwritten) {
  // In order: cut-off JSON, an unknown key, a port above 65535, a service without a name, and a
  // top level that is not an object. The unknown key is an error rather than ignored, so a
  // misspelt "secure_web" cannot pass as a proxy that is off.
  const std::vector<std::string> broken = {
      "{\"services\": [",
      R"({"services":[{"name":"Wi-Fi","secureweb":{}}]})",
      R"({"services":[{"name":"Wi-Fi","web":{"port":70000}}]})",
      R"({"services":[{"enabled":true}]})",
      R"([])",
  };
  for (const auto& text : broken) {
    write_state(text);
    // The set flag matters most here: falling back to the default state would replace the broken
    // file on writing.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-listallnetworkservices"}, {"-setwebproxystate", "Wi-Fi", "on"}}) {
      auto r = ns(args);
      EXPECT_EQ(r.status, 1) << text;
      EXPECT_EQ(r.out, "") << text;
      // Only the start is compared, because the reason after the path depends on what is broken.
      EXPECT_TRUE(r.err.starts_with("** Error: Cannot use the network settings in " + state().string() + ": "))
          << r.err;
    }
    EXPECT_EQ(read_text(state()), text);
  }
}

TEST_F(NetworksetupTest, DefaultStateFileLivesInTheUsersStateFolder) {
  // These runs bypass ns(), which would set an explicit state path and hide the default location.
  const std::vector<std::string> set = {"-setwebproxystate", "Wi-Fi", "on"};
  auto r = run_tool("networksetup", set, {{"XDG_STATE_HOME", std::nullopt}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(sandbox_.home() / ".local/state/zentor/networksetup.json"));

  fs::path xdg = sandbox_.home() / "xdg-state";
  r = run_tool("networksetup", set, {{"XDG_STATE_HOME", xdg.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(xdg / "zentor/networksetup.json"));
}

TEST_F(NetworksetupTest, ConcurrentChangesAreNeverLost) {
  // A change rewrites a file shared by all services. If two runs read the same content and then
  // both wrote, the later write would drop the earlier change, so reading and writing must happen
  // under one lock.
  constexpr int kServices = 12;
  nlohmann::json services = nlohmann::json::array();
  for (int i = 0; i < kServices; ++i) services.push_back({{"name", "svc" + std::to_string(i)}});
  write_state(nlohmann::json{{"services", services}}.dump());

  // Sized before the threads start, so each thread assigns its own element and the vector is never
  // resized under them.
  std::vector<ToolResult> results(kServices);
  std::vector<std::thread> threads;
  for (int i = 0; i < kServices; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run. The
    // references stay valid because the threads are joined below.
    threads.emplace_back([&, i] {
      results[i] = ns({"-setsocksfirewallproxy", "svc" + std::to_string(i), "127.0.0.1", std::to_string(1000 + i)});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
  // Each service has its own port, for example 1003 for svc3, so a mixed-up entry shows as well as
  // a lost one.
  for (int i = 0; i < kServices; ++i) {
    expect_ok(
        {"-getsocksfirewallproxy", "svc" + std::to_string(i)},
        "Enabled: No\nServer: 127.0.0.1\nPort: " + std::to_string(1000 + i) + "\nAuthenticated Proxy Enabled: 0\n");
  }
}

}  // namespace
}  // namespace zentor::testing
