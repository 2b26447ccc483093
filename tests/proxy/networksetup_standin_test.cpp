// The system proxy through the real runner and the networksetup stand-in built
// beside the tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/proxy.hpp"
#include "proxy/macos.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"

namespace zentor::proxy {
namespace {

class StandInTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    state_ = sandbox_.home() / "networksetup.json";
    record_ = sandbox_.home() / "networksetup.calls";
    ::setenv("ZENTOR_NETWORKSETUP_STATE", state_.c_str(), 1);
    ::setenv("ZENTOR_NETWORKSETUP_RECORD", record_.c_str(), 1);
  }
  // Clears the failure variable too, though one test alone sets it, so that it cannot reach a
  // later test in the same process.
  void TearDown() override {
    ::unsetenv("ZENTOR_NETWORKSETUP_STATE");
    ::unsetenv("ZENTOR_NETWORKSETUP_RECORD");
    ::unsetenv("ZENTOR_NETWORKSETUP_FAIL");
  }
  // Returns a copy of the entry as the file stands now; it does not follow later commands, so
  // tests ask again after each change. An unknown name gives a JSON null.
  nlohmann::json service(const std::string& name) {
    std::ifstream in(state_);
    auto doc = nlohmann::json::parse(in);
    for (const auto& s : doc["services"]) {
      if (s["name"] == name) return s;
    }
    return nullptr;
  }
  std::filesystem::path state_, record_;
  testing::TestApp app_;
};

TEST_F(StandInTest, InstallAndReleaseRoundTrip) {
  {
    // The inner block closes the stream, so the whole text is on disk before the tool first reads
    // it.
    std::ofstream out(state_);
    out << R"({"services":[{"name":"Ethernet","enabled":false},{"name":"USB LAN"},
               {"name":"Wi-Fi","web":{"enabled":true,"server":"corp","port":3128}}]})";
  }
  // Wi-Fi wins although it is listed last and USB LAN, also enabled, comes before it.
  EXPECT_EQ(macos::get_primary_service(macos::runner(nullptr)), "Wi-Fi");
  EXPECT_TRUE(commands::check_proxy_conflict(macos::runner(nullptr)));
  auto found = macos::get_current_proxy(macos::runner(nullptr));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->http_host, "corp");
  // The state file holds the port as a number, but the tool prints text and the parser keeps it as
  // text.
  EXPECT_EQ(found->http_port, "3128");

  proxy::ProxyState state;
  // Port 21000 becomes the SOCKS port and 21001 serves both web and secure web, replacing the corp
  // entry seen above.
  ASSERT_TRUE(commands::set_system_proxy(app_, state, macos::runner(nullptr), 21000));
  auto wifi = service("Wi-Fi");
  EXPECT_EQ(wifi["web"], (nlohmann::json{{"enabled", true}, {"server", "127.0.0.1"}, {"port", 21001}}));
  EXPECT_EQ(wifi["secure_web"], (nlohmann::json{{"enabled", true}, {"server", "127.0.0.1"}, {"port", 21001}}));
  EXPECT_EQ(wifi["socks"], (nlohmann::json{{"enabled", true}, {"server", "127.0.0.1"}, {"port", 21000}}));

  // Drops the calls made so far, so that the record read below holds those of the clear alone.
  std::filesystem::remove(record_);
  ASSERT_TRUE(commands::clear_system_proxy(state));
  wifi = service("Wi-Fi");
  EXPECT_FALSE(wifi["web"]["enabled"]);
  EXPECT_FALSE(wifi["secure_web"]["enabled"]);
  EXPECT_FALSE(wifi["socks"]["enabled"]);

  std::ifstream calls(record_);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(calls, line);) lines.push_back(nlohmann::json::parse(line));
  const std::vector<nlohmann::json> release = {
      {"-listallnetworkservices"},
      {"-setwebproxystate", "Wi-Fi", "off"},
      {"-setsecurewebproxystate", "Wi-Fi", "off"},
      {"-setsocksfirewallproxystate", "Wi-Fi", "off"},
  };
  // The release looks up the service again and then turns off the three states; it does not put
  // back the corp proxy that was there before the install.
  EXPECT_EQ(lines, release);
  EXPECT_FALSE(commands::check_proxy_conflict(macos::runner(nullptr)));
}

TEST_F(StandInTest, ToolFailureCarriesItsStandardError) {
  ::setenv("ZENTOR_NETWORKSETUP_FAIL", "-setsocksfirewallproxy", 1);
  proxy::ProxyState state;
  // The fifth setting step fails, after web and secure web are already on, so there is something
  // to undo.
  auto r = commands::set_system_proxy(app_, state, macos::runner(nullptr), 21000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "networksetup -setsocksfirewallproxy failed: ** Error: injected failure");
  EXPECT_FALSE(service("Wi-Fi")["web"]["enabled"]);  // rolled back by the release
  // A failed install leaves no manager behind in the state, so no ports are reported as held.
  EXPECT_FALSE(state.held_ports());
}

}  // namespace
}  // namespace zentor::proxy
