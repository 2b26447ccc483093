/*
 * Checks how the settings in config.json are read, changed and saved. Tests put raw text into a
 * sandboxed data folder, call get_config, update_config or modify_config, and compare the returned
 * AppConfig as well as the text left on disk. A file that breaks the format reads as the defaults
 * and stays as it was, while the same mistakes passed to app_config_from_json give an error text.
 * One kind of read does write: the one that replaces an old dns_direct value. The last test
 * changes the record from several threads at once.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/sandbox.hpp"
#include "support/test_app.hpp"

namespace zentor::config {
namespace {

namespace fs = std::filesystem;

// Gives each test the path of config.json and ways to write and read it without the code under
// test.
class AppConfigTest : public testing::SandboxTest {
 protected:
  fs::path file() const { return sandbox_.data_dir() / "config.json"; }
  void put(const std::string& text) {
    fs::create_directories(sandbox_.data_dir());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // text is on disk before get_config runs.
    std::ofstream(file(), std::ios::trunc) << text;
  }
  // A missing file gives an empty string, so tests that care about its existence check that
  // separately.
  std::string contents() const {
    std::ifstream in(file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  testing::TestApp app_;
};

// The five keys a file must have, without the outer braces so that a test can add more keys behind
// them. Leaving one out, as the case "missing theme" does, spoils the whole file.
constexpr const char* kRequired =
    R"("proxy_port":2080,"theme":"dark","language":"de","autostart":true,"minimize_to_tray":false)";

TEST_F(AppConfigTest, ReadsFileOrDefault) {
  AppConfig defaults;
  // tun_mode is set to false on purpose. A default AppConfig has it true, but a file that lacks
  // the key reads as false, so a missing file and a file without the key give different modes.
  AppConfig minimal{.proxy_port = 2080,
                    .theme = "dark",
                    .language = "de",
                    .autostart = true,
                    .minimize_to_tray = false,
                    .tun_mode = false};
  AppConfig full = minimal;
  full.routing_mode = config::RoutingMode::Rules;
  full.last_server_id = "s1";
  full.tun_mode = true;
  full.dns_remote = "8.8.8.8";
  // The leading space keeps this value from matching the old address that get_config replaces, so
  // it must come back unchanged and the file must not be rewritten.
  full.dns_direct = " 223.5.5.5";
  full.dns_hijack = true;
  // The largest value the field can hold, as it is read as an unsigned 8-bit number; the case with
  // 300 lies beyond it.
  full.subscription_refresh_hours = 255;
  struct Case {
    const char* label;
    std::string text;  // empty: no file
    AppConfig expected;
  };
  // In the fmt strings doubled braces stand for one, so {{{}}} becomes a brace, the text of
  // kRequired and a closing brace. One bad value gives the complete defaults: the case with hours
  // 300 loses the valid port 2080 too.
  const Case cases[] = {
      {"no file", "", defaults},
      {"required keys only", fmt::format("{{{}}}", kRequired), minimal},
      {"every key, unknown key ignored",
       fmt::format(R"({{"x":[1],{},"routing_mode":"rules","last_server_id":"s1","tun_mode":true,)"
                   R"("dns_remote":"8.8.8.8","dns_direct":" 223.5.5.5","dns_hijack":true,)"
                   R"("subscription_refresh_hours":255}})",
                   kRequired),
       full},
      {"null last_server_id", fmt::format(R"({{{},"last_server_id":null}})", kRequired), minimal},
      {"missing theme", R"({"proxy_port":1,"language":"en","autostart":false,"minimize_to_tray":true})", defaults},
      {"port out of range",
       R"({"proxy_port":70000,"theme":"","language":"","autostart":false,"minimize_to_tray":true})", defaults},
      {"port as text", R"({"proxy_port":"443","theme":"","language":"","autostart":false,"minimize_to_tray":true})",
       defaults},
      {"port as fraction", R"({"proxy_port":443.0,"theme":"","language":"","autostart":false,"minimize_to_tray":true})",
       defaults},
      {"hours out of range", fmt::format(R"({{{},"subscription_refresh_hours":300}})", kRequired), defaults},
      {"mode in capitals", fmt::format(R"({{{},"routing_mode":"Rules"}})", kRequired), defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removing the whole folder keeps one case's file from leaking into the next and lets "no
    // file" run without even a data folder.
    fs::remove_all(sandbox_.data_dir());
    if (!c.text.empty()) put(c.text);
    auto r = get_config(app_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
    // Reading must not create the file: without one the defaults are returned and nothing is
    // saved.
    EXPECT_EQ(fs::exists(file()), !c.text.empty());
    if (!c.text.empty()) {
      EXPECT_EQ(contents(), c.text);  // nothing repaired or rewritten
    }
  }
}

TEST_F(AppConfigTest, ArgumentMessages) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"theme":"x"})", "missing field `proxy_port`"},
      {fmt::format(R"({{{},"subscription_refresh_hours":300}})", kRequired),
       "invalid value: integer `300`, expected u8"},
      {fmt::format(R"({{{},"routing_mode":"auto"}})", kRequired),
       "unknown variant `auto`, expected one of `global`, `rules`, `direct`"},
      {fmt::format(R"({{{},"tun_mode":"yes"}})", kRequired), "invalid type: string, expected a boolean"},
      {"[]", "invalid type: sequence, expected struct AppConfig"},
  };
  // The same faults that make get_config fall back are reported here, so a caller that sends bad
  // settings gets a reason and not silent defaults.
  for (const auto& c : cases) {
    auto r = app_config_from_json(json::Ordered::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(AppConfigTest, UpdateWritesEveryKeyInOrder) {
  AppConfig c;
  // update_config does not replace this address. The replacement belongs to get_config, as the
  // next test shows.
  c.dns_direct = "223.5.5.5";  // stored as given
  ASSERT_TRUE(update_config(app_, c));
  EXPECT_EQ(contents(),
            "{\n  \"proxy_port\": 1080,\n  \"theme\": \"system\",\n  \"language\": \"en\",\n  \"autostart\": false,\n"
            "  \"minimize_to_tray\": true,\n  \"routing_mode\": \"global\",\n  \"last_server_id\": null,\n"
            "  \"tun_mode\": true,\n  \"dns_remote\": \"1.1.1.1\",\n  \"dns_direct\": \"223.5.5.5\",\n"
            "  \"dns_hijack\": false,\n  \"subscription_refresh_hours\": 0\n}");
}

TEST_F(AppConfigTest, LegacyDirectDnsIsMigratedAndSaved) {
  put(fmt::format(R"({{{},"dns_direct":"223.5.5.5","stale":true}})", kRequired));
  auto r = get_config(app_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dns_direct, "77.88.8.8");
  auto saved = json::Ordered::parse(contents());
  // The save after the replacement writes the full record: five required keys plus seven optional
  // ones make 12. The unknown key is dropped, and tun_mode is written as the false that its
  // absence meant.
  EXPECT_EQ(saved.size(), 12u);
  EXPECT_EQ(saved["dns_direct"], "77.88.8.8");
  EXPECT_EQ(saved["tun_mode"], false);
  EXPECT_FALSE(saved.contains("stale"));
}

TEST_F(AppConfigTest, ConcurrentChangesAreNotLost) {
  // A known start value makes the sum checkable: 4 threads with 25 steps each take the port from
  // 1000 to 1100.
  ASSERT_TRUE(update_config(app_, AppConfig{.proxy_port = 1000}));
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Reading, changing and saving have to happen under one lock. If two threads both read
        // 1000, both would save 1001 and one step would be missing from the final sum.
        auto r = modify_config(app_, [](AppConfig& c) {
          ++c.proxy_port;
          return true;
        });
        // A failed ASSERT returns from the lambda only, so it ends this thread's loop and the join
        // below still takes place.
        ASSERT_TRUE(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(get_config(app_)->proxy_port, 1000 + kThreads * kEach);

  // A change that reports no difference saves nothing.
  auto before = contents();
  ASSERT_TRUE(modify_config(app_, [](AppConfig&) { return false; }));
  EXPECT_EQ(contents(), before);
}

}  // namespace
}  // namespace zentor::config
