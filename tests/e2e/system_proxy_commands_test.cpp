// The system proxy commands through zentor-headless and the networksetup stand-in.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/headless_session.hpp"
#include "support/sandbox.hpp"

namespace zentor::testing {
namespace {

using Json = nlohmann::json;

TEST(SystemProxyCommands, SetConflictClear) {
  SandboxHome home;
  auto state = home.home() / "networksetup.json";
  HeadlessSession session({{"ZENTOR_NETWORKSETUP_STATE", state.string()}});
  // Parses the state file anew at each call, so a check sees what the latest command left there.
  // The file must exist by then, as parsing an empty stream throws; hence the first use comes
  // after set_system_proxy.
  auto wifi = [&] {
    std::ifstream in(state);
    return Json::parse(in)["services"][0];
  };

  EXPECT_EQ(session.ok("check_proxy_conflict"), false);
  EXPECT_EQ(session.ok("set_system_proxy", {{"proxyPort", 20000}}), Json());
  // The given port is the SOCKS one and HTTP takes the next: proxyPort 20000 gives socks 20000 and
  // web 20001.
  EXPECT_EQ(wifi()["web"], (Json{{"enabled", true}, {"server", "127.0.0.1"}, {"port", 20001}}));
  EXPECT_EQ(wifi()["socks"], (Json{{"enabled", true}, {"server", "127.0.0.1"}, {"port", 20000}}));
  // The check does not tell the program's own proxy from a foreign one, so it reports a conflict
  // as soon as the set has gone through.
  EXPECT_EQ(session.ok("check_proxy_conflict"), true);
  EXPECT_EQ(session.ok("clear_system_proxy"), Json());
  EXPECT_EQ(session.err("clear_system_proxy"), "No active proxy manager to clear");
  EXPECT_EQ(session.ok("check_proxy_conflict"), false);
  // The HTTP port would be 65536, which does not fit in 16 bits, so the command is refused.
  EXPECT_EQ(session.err("set_system_proxy", {{"proxyPort", 65535}}),
            "Proxy port 65535 leaves no port for the HTTP proxy; choose a lower port");
  EXPECT_EQ(session.err("set_system_proxy", Json::object()),
            "invalid args `proxyPort` for command `set_system_proxy`: command set_system_proxy missing required key "
            "proxyPort");
  // The refusals above, for a bad port, a missing key and a second clear, go to the caller as
  // errors and emit no event.
  EXPECT_TRUE(session.payloads("system-proxy-error").empty());
  EXPECT_EQ(session.finish(), 0);
}

TEST(SystemProxyCommands, FailedApplyEmitsTheEvent) {
  SandboxHome home;
  auto state = home.home() / "networksetup.json";
  HeadlessSession session(
      {{"ZENTOR_NETWORKSETUP_STATE", state.string()}, {"ZENTOR_NETWORKSETUP_FAIL", "-setsocksfirewallproxystate"}});
  // The failing flag belongs to the last step of the apply, so the web entries have already been
  // set when the error comes.
  EXPECT_EQ(session.err("set_system_proxy", {{"proxyPort", 20000}}),
            "networksetup -setsocksfirewallproxystate failed: ** Error: injected failure");
  // Exactly one event with a null payload; the error text travels in the command's reply, not in
  // the event.
  EXPECT_EQ(session.payloads("system-proxy-error"), std::vector<Json>{nullptr});
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
}  // namespace zentor::testing
