// A sandbox whose programs use the networksetup stand-in: what the desktop's
// proxy looks like and which engines of the data folder run, for the tests of
// what a program leaves behind when it ends.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <vector>

#include "e2e/loopback.hpp"
#include "support/sandbox.hpp"

namespace zentor::testing {

class ProgramFolderTest : public SandboxTest {
 protected:
  // Whether the three proxies of "Wi-Fi" are switched on, as the stand-in keeps them.
  std::vector<bool> wifi_proxies_on() const {
    std::ifstream in(proxy_state_);
    if (!in) return {false, false, false};  // no state file: every proxy off
    auto doc = nlohmann::json::parse(in);
    for (const auto& s : doc["services"]) {
      if (s["name"] == "Wi-Fi") {
        return {s["web"]["enabled"].get<bool>(), s["secure_web"]["enabled"].get<bool>(),
                s["socks"]["enabled"].get<bool>()};
      }
    }
    return {};
  }
  // The engines running this folder's configuration.
  std::vector<int> engines() const {
    return processes_mentioning((sandbox_.data_dir() / "sing-box-config.json").string());
  }

  std::filesystem::path proxy_state_ = sandbox_.home() / "networksetup.json";
};

}  // namespace zentor::testing
