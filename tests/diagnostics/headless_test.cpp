// run_diagnostics through zentor-headless: the shell registers the shared
// states, the command answers the report's path, and the system proxy is read
// through the networksetup stand-in.
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "diagnostics/scripted_server.hpp"
#include "e2e/headless_process.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"

namespace zentor::testing {
namespace {

TEST(DiagnosticsHeadless, WritesTheReportAndAnswersItsPath) {
  SandboxHome sandbox;
  TestApp app;
  auto settings = config::get_config(app);
  ASSERT_TRUE(settings);
  settings->proxy_port = free_port();
  ASSERT_TRUE(config::update_config(app, *settings));

  auto run = run_process(bin_dir() / "zentor-headless", {"--invoke", "run_diagnostics"}, "",
                         {{"http_proxy", std::nullopt},
                          {"https_proxy", std::nullopt},
                          {"all_proxy", std::nullopt},
                          {"no_proxy", std::nullopt}});
  ASSERT_EQ(run.status, 0) << run.err;
  auto reply = nlohmann::json::parse(run.out);
  std::filesystem::path path = reply.get<std::string>();
  EXPECT_EQ(path.parent_path(), sandbox.data_dir() / "diagnostics");
  std::ifstream in(path);
  auto doc = nlohmann::json::parse(in);
  EXPECT_EQ(doc["connection_state"], "Disconnected");
  EXPECT_EQ(doc["sidecar_status"]["status"], "Stopped");
  EXPECT_EQ(doc["port_checks"][0]["port"], settings->proxy_port);
  EXPECT_EQ(doc["system_proxy"], "No system proxy configured\n");
  EXPECT_EQ(doc["errors"], nlohmann::json::array());
}

}  // namespace
}  // namespace zentor::testing
