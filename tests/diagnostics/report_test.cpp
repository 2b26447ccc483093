// The diagnostics report: its pieces (masking, engine output tail, system proxy
// summary) and whole runs of the command with the engine stopped.
#include "diagnostics/report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "commands/connection_state.hpp"
#include "commands/router.hpp"
#include "commands/sidecar_commands.hpp"
#include "config/app_config.hpp"
#include "core/ports.hpp"
#include "core/services.hpp"
#include "diagnostics/scripted_server.hpp"
#include "proxy/fake_networksetup.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"

namespace zentor::diagnostics {
namespace {

// Sets (or, with none, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// None of the four proxy variables set.
struct NoProxyEnv {
  ScopedEnv a{"http_proxy", std::nullopt}, b{"https_proxy", std::nullopt}, c{"all_proxy", std::nullopt},
      d{"no_proxy", std::nullopt};
};

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MaskCredentials, ReplacesUuidPasswordAndSecretAtAnyDepth) {
  auto doc = json::Ordered::parse(R"({
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": "s3cr3t"}},
    "outbounds": [
      {"type": "vless", "uuid": "5f0c1a4e", "server": "a.example", "flow": "xtls-rprx-vision"},
      {"type": "hysteria2", "password": "pw", "obfs": {"type": "salamander", "password": "obfs-pw"}},
      {"type": "direct", "tag": "direct"}
    ],
    "password": {"nested": "object values go whole"}
  })");
  auto masked = mask_credentials(doc);
  EXPECT_EQ(masked["experimental"]["clash_api"]["secret"], "[redacted]");
  EXPECT_EQ(masked["experimental"]["clash_api"]["external_controller"], "127.0.0.1:9090");
  EXPECT_EQ(masked["outbounds"][0]["uuid"], "[redacted]");
  EXPECT_EQ(masked["outbounds"][0]["flow"], "xtls-rprx-vision");
  EXPECT_EQ(masked["outbounds"][1]["password"], "[redacted]");
  EXPECT_EQ(masked["outbounds"][1]["obfs"]["password"], "[redacted]");
  EXPECT_EQ(masked["outbounds"][2], doc["outbounds"][2]);
  EXPECT_EQ(masked["password"], "[redacted]");
  for (const char* secret : {"s3cr3t", "5f0c1a4e", "obfs-pw", "whole"}) {
    EXPECT_EQ(masked.dump().find(secret), std::string::npos) << secret;
  }
}

TEST(MaskCredentials, EveryKeyThatNamesASecret) {
  const char* secret_keys[] = {"password",      "passwd",  "secret",      "uuid",  "psk",      "pre_shared_key",
                               "private_key",   "auth",    "auth_str",    "token", "short_id", "obfs_password",
                               "client_secret", "api_key", "Private_Key", "TOKEN"};
  const char* plain_keys[] = {"public_key", "key", "keyword", "author", "tokens", "server_name", "passwords"};
  auto doc = json::Ordered::object();
  auto inner = json::Ordered::object();
  int n = 0;
  for (const char* key : secret_keys) {
    EXPECT_TRUE(names_a_secret(key)) << key;
    doc[key] = fmt::format("leak-{}", n);
    inner[key] = json::Ordered::array({fmt::format("leak-{}", n++)});
  }
  for (const char* key : plain_keys) {
    EXPECT_FALSE(names_a_secret(key)) << key;
    doc[key] = "kept";
  }
  doc["outbounds"] = json::Ordered::array({json::Ordered{{"tls", {{"reality", inner}}}}});
  auto masked = mask_credentials(doc);
  EXPECT_EQ(masked.dump().find("leak-"), std::string::npos) << masked.dump();
  for (const char* key : secret_keys) EXPECT_EQ(masked[key], "[redacted]") << key;
  for (const char* key : plain_keys) EXPECT_EQ(masked[key], "kept") << key;
}

TEST(MaskUserinfo, OnlyTheUserInformationGoes) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pass@proxy.example:3128", "http://[redacted]@proxy.example:3128"},
      {"socks5h://u:p%40ss@10.0.0.1:1080/", "socks5h://[redacted]@10.0.0.1:1080/"},
      {"user:pass@proxy.example:8080", "[redacted]@proxy.example:8080"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"http://proxy.example/path@x", "http://proxy.example/path@x"},
      {"localhost,127.0.0.1,.internal", "localhost,127.0.0.1,.internal"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(mask_userinfo(value), expected) << value;
}

TEST(TailLines, KeepsTheLastLinesInOrder) {
  std::string hundred_twenty;
  for (int i = 1; i <= 120; ++i) hundred_twenty += fmt::format("line {}\n", i);
  auto tail = tail_lines(hundred_twenty, 50);
  ASSERT_EQ(tail.size(), 50u);
  EXPECT_EQ(tail.front(), "line 71");
  EXPECT_EQ(tail.back(), "line 120");

  using Lines = std::vector<std::string>;
  EXPECT_EQ(tail_lines("", 50), Lines{});
  EXPECT_EQ(tail_lines("a\r\nb\r\n", 50), (Lines{"a", "b"}));
  EXPECT_EQ(tail_lines("a\nlast without end", 50), (Lines{"a", "last without end"}));
  EXPECT_EQ(tail_lines("a\n\nb\n", 50), (Lines{"a", "", "b"}));
  EXPECT_EQ(tail_lines("cr\rinside\n", 50), (Lines{"cr\rinside"}));
}

class ReportTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    // Settings on a SOCKS/HTTP pair where nothing listens.
    auto settings = config::get_config(app_);
    ASSERT_TRUE(settings);
    settings->proxy_port = testing::free_port();
    ASSERT_TRUE(config::update_config(app_, *settings));
    port_ = settings->proxy_port;
    core::CLASH_API_PORT = testing::free_port();
  }

  // Runs the command as the router does and returns the reply.
  commands::Reply run() {
    std::atomic<bool> done{false};
    commands::Reply reply;
    commands::invoke("run_diagnostics", json::Ordered::object(), app_, services_, [&](commands::Reply r) {
      reply = std::move(r);
      done = true;
    });
    EXPECT_TRUE(testing::wait_for([&] { return done.load(); }, std::chrono::seconds(60)));
    return reply;
  }
  json::Ordered run_and_read() {
    auto reply = run();
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return {};
    return json::Ordered::parse(read_file(reply->get<std::string>()));
  }
  core::ConnectionManager& connection() { return services_.connection; }

  NoProxyEnv env_;
  testing::FakeNetworkSetup tool_;
  testing::TestApp app_;
  core::Services services_{
      app_, core::Seams{.tools = &tool_, .echo_service = core::EchoService{"127.0.0.1", "http://127.0.0.1:9/ip"}}};
  std::uint16_t port_ = 0;
};

TEST_F(ReportTest, DisconnectedWithTheEngineStopped) {
  auto reply = run();
  ASSERT_TRUE(reply) << reply.error();
  std::filesystem::path path = reply->get<std::string>();
  EXPECT_EQ(path.parent_path(), sandbox_.data_dir() / "diagnostics");
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(diagnostics_\d{8}_\d{6}\.json)"))) << path;

  std::string text = read_file(path);
  auto doc = json::Ordered::parse(text);
  EXPECT_EQ(text, json::pretty(doc)) << "pretty-printed with two spaces";
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "platform", "connection_state", "active_server",
                                            "sidecar_status", "port_checks", "clash_api_response", "socks_proxy_test",
                                            "http_proxy_test", "socks_real_test", "http_real_test", "singbox_config",
                                            "singbox_output", "system_proxy", "errors"}));
  EXPECT_TRUE(std::regex_match(doc["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  EXPECT_EQ(doc["platform"], "linux x86_64");
  EXPECT_EQ(doc["connection_state"], "Disconnected");
  EXPECT_TRUE(doc["active_server"].is_null());
  EXPECT_EQ(doc["sidecar_status"].dump(), R"({"status":"Stopped","pid":null,"process_alive":false})");

  const auto& checks = doc["port_checks"];
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].dump(), fmt::format(R"({{"port":{},"description":"SOCKS5 proxy","listening":false,)"
                                          R"("response_time_ms":null}})",
                                          port_));
  EXPECT_EQ(checks[1]["port"], port_ + 1);
  EXPECT_EQ(checks[1]["description"], "HTTP proxy");
  EXPECT_FALSE(checks[1]["listening"].get<bool>());
  EXPECT_EQ(checks[2]["port"], 9090);
  EXPECT_EQ(checks[2]["description"], "sing-box clash-api");

  EXPECT_TRUE(doc["clash_api_response"].get<std::string>().starts_with("Connection failed: "));
  EXPECT_EQ(doc["socks_proxy_test"],
            fmt::format("Cannot connect to SOCKS5 port {}: Connection refused (os error 111)", port_));
  EXPECT_EQ(doc["http_proxy_test"],
            fmt::format("Cannot connect to HTTP proxy port {}: Connection refused (os error 111)", port_ + 1));
  EXPECT_TRUE(doc["socks_real_test"].get<std::string>().starts_with("SOCKS5 real test failed: "));
  EXPECT_TRUE(doc["http_real_test"].get<std::string>().starts_with("HTTP proxy real test failed: "));
  EXPECT_TRUE(doc["singbox_config"].is_null());
  EXPECT_EQ(doc["singbox_output"], json::Ordered::array({"No sing-box.log file found"}));
  EXPECT_EQ(doc["system_proxy"], "No system proxy configured\n");
  EXPECT_EQ(doc["errors"], json::Ordered::array());

  // Private: the folder 0700, the file 0600.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ReportTest, UnreadableSettingsProbeTheDefaultPorts) {
  std::filesystem::remove(sandbox_.data_dir() / "config.json");
  std::filesystem::create_directories(sandbox_.data_dir() / "config.json");
  auto doc = run_and_read();
  EXPECT_EQ(doc["port_checks"][0]["port"], 1080);
  EXPECT_EQ(doc["port_checks"][1]["port"], 1081);
  EXPECT_EQ(doc["errors"], json::Ordered::array()) << "the fallback is not an error";
}

TEST_F(ReportTest, StatesAndServerAsTheManagersHoldThem) {
  connection().set_state(core::ConnectionState::error("Failed to start sing-box: boom"));
  server::Server s;
  s.id = "srv";
  s.name = "Tokyo";
  s.address = "tokyo.example";
  s.port = 443;
  s.protocol = "vless";
  s.uuid = "11111111-2222-4333-8444-555555555555";
  s.password = "never-shown";
  s.tls = true;
  s.transport_type = "ws";
  connection().set_active_server(s);
  auto doc = run_and_read();
  EXPECT_EQ(doc["connection_state"], "Error: Failed to start sing-box: boom");
  EXPECT_EQ(doc["active_server"].dump(), R"({"name":"Tokyo","address":"tokyo.example","port":443,)"
                                         R"("protocol":"vless","tls":true,"transport_type":"ws","flow":null})");
}

TEST_F(ReportTest, EngineFilesAreMaskedAndTailed) {
  write_file(sandbox_.data_dir() / "sing-box-config.json",
             R"({"outbounds":[{"type":"trojan","password":"hunter2","server":"s.example"}],)"
             R"("experimental":{"clash_api":{"secret":"0123abcd"}}})");
  std::string log;
  for (int i = 1; i <= 120; ++i) log += fmt::format("INFO line {}\n", i);
  write_file(sandbox_.data_dir() / "sing-box.log", log);

  auto reply = run();
  ASSERT_TRUE(reply);
  std::string text = read_file(reply->get<std::string>());
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("0123abcd"), std::string::npos);
  auto doc = json::Ordered::parse(text);
  auto config = json::Ordered::parse(doc["singbox_config"].get<std::string>());
  EXPECT_EQ(config["outbounds"][0]["password"], "[redacted]");
  EXPECT_EQ(config["outbounds"][0]["server"], "s.example");
  EXPECT_EQ(config["experimental"]["clash_api"]["secret"], "[redacted]");
  ASSERT_EQ(doc["singbox_output"].size(), 50u);
  EXPECT_EQ(doc["singbox_output"][0], "INFO line 71");
  EXPECT_EQ(doc["singbox_output"][49], "INFO line 120");
}

TEST_F(ReportTest, BrokenEngineFilesAreDescribedNotFatal) {
  write_file(sandbox_.data_dir() / "sing-box-config.json", "{not json");
  write_file(sandbox_.data_dir() / "sing-box.log", "ok\n\xFF\xFE broken\n");
  auto doc = run_and_read();
  EXPECT_TRUE(doc["singbox_config"].is_null());
  ASSERT_EQ(doc["singbox_output"].size(), 1u);
  EXPECT_TRUE(doc["singbox_output"][0].get<std::string>().starts_with("Cannot read sing-box.log: "));
}

TEST_F(ReportTest, SystemProxyAndEnvironmentWithCredentialsMasked) {
  tool_.set("Wi-Fi", "web", {"10.0.0.2", "3128", true});
  tool_.set("Wi-Fi", "socks", {"10.0.0.3", "1080", true});
  ScopedEnv http("http_proxy", "http://alice:wonderland@corp.example:8080");
  ScopedEnv none("no_proxy", "localhost,.internal");
  EXPECT_EQ(system_proxy_summary(tool_),
            "Proxy mode: manual\n"
            "HTTP proxy: 10.0.0.2:3128\n"
            "SOCKS proxy: 10.0.0.3:1080\n"
            "env http_proxy=http://[redacted]@corp.example:8080\n"
            "env no_proxy=localhost,.internal\n");
}

TEST_F(ReportTest, RunsInOneSecondShareTheFile) {
  testing::FakeClock clock;
  auto first = run();
  auto second = run();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(sandbox_.data_dir() / "diagnostics")) {
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(ReportTest, WriteFailuresEndTheCommand) {
  // A file where the report folder belongs.
  write_file(sandbox_.data_dir() / "diagnostics", "in the way");
  auto reply = run();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Failed to create diagnostics dir: ")) << reply.error();

  ::unsetenv("HOME");
  DiagnosticsReport report;
  auto written = write_report(app_, report);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Cannot resolve app data dir: ")) << written.error();
  auto gathered = gather_report(app_, nullptr, nullptr, *services_.seams.echo_service, tool_, process::real_runner());
  EXPECT_EQ(gathered.errors, std::vector<std::string>{"Cannot resolve app data dir"});
  EXPECT_TRUE(gathered.singbox_output.empty());
}

}  // namespace
}  // namespace zentor::diagnostics
