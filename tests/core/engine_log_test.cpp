/*
 * Follows one line of engine error output through its stages: control sequences are stripped, the
 * level word is found, and the line is logged, copied or passed on as a connection hint. The first
 * two stages are plain functions tested by table; the rest go through log_singbox_stderr_line. Its
 * effects are read from captured log records, files in the data folder and events on the test app.
 * The upstream monitor it feeds is state outside the fixture, so each fixture test resets it first
 * and settles it at the end.
 */
#include "core/engine_log.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/upstream_monitor.hpp"
#include "monitor_settle.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "utils/log.hpp"

namespace zentor::core {
namespace {

TEST(StripControlSequences, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Both real escape bytes and their written-out text form are removed. A written \x takes up to
  // two characters with it, and a colour code directly after that goes too: in the row with
  // accents, \x, the two characters and [1m all vanish, leaving the first letter and z. With fewer
  // than two characters left, as in \x1, the rest of the line simply ends there.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\x1b[31mFATAL\x1b[0m[0000] bad", "FATAL[0000] bad"},
      {"\x1b[1;31", ""},  // cut off by the end
      {"\x1b"
       "Zabc",
       "Zabc"},                   // ESC before anything else: the ESC alone
      {"a\\x1b[31mred", "ared"},  // text form of a colour code
      {"a\\x1bZ", "aZ"},          // text form followed by an ordinary letter
      {"a\\[0mb", "ab"},
      {"a\\nb", "anb"},  // other backslash: only the backslash goes
      {"\\\\n", "n"},    // the second backslash takes the same road
      {"end\\", "end"},
      {"a\\x", "a"},
      {"\\x1", ""},
      {"\xc3\xa9\\x\xc3\xa9\xe2\x82\xac[1mz", "\xc3\xa9z"},  // two characters, not two bytes
      {"\x1b[2K\x1b[1G", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_control_sequences(c.in), c.out) << c.in;
}

TEST(EngineLineLevel, LevelWord) {
  struct Case {
    const char* line;
    EngineLineLevel level;
  };
  // The level must be a whole word, in either case, with or without a bracketed counter behind it.
  // ERRORS is no match, and a host name such as fatal.example.com or ERROR.example doesn't raise
  // an INFO line.
  const Case cases[] = {
      {"FATAL[0000] decode config at /x: unknown field", EngineLineLevel::Fatal},
      {"+0000 2026-01-01 10:00:00 FATAL[0000] start service: bind: address already in use", EngineLineLevel::Fatal},
      {"-0700 2026-01-01 10:00:00.123 FATAL start service", EngineLineLevel::Fatal},
      {"fatal[0000] lower case", EngineLineLevel::Fatal},
      {"+0000 2026-01-01 10:00:00 INFO outbound/direct[direct]: fatal.example.com", EngineLineLevel::Other},
      {"+0000 2026-01-01 10:00:00 ERROR [42 10ms] dns: lookup FATAL.example: timeout", EngineLineLevel::Error},
      {"+0000 2026-01-01 10:00:00 WARN [42 0ms] inbound/socks[socks-in]: slow", EngineLineLevel::Warn},
      {"x error y", EngineLineLevel::Error},
      {"ERROR[0012] reload service: decode config: unknown field", EngineLineLevel::Error},
      {"WARN[0000] legacy DNS servers is deprecated", EngineLineLevel::Warn},
      {"warn[0000] lower case", EngineLineLevel::Warn},
      {"ERRORS[0000] is no level word", EngineLineLevel::Other},
      {"INFO[0000] router: an ERROR.example lookup", EngineLineLevel::Other},
      {"+0000 2026-01-01 10:00:00 INFO [1 0ms] router: found", EngineLineLevel::Other},
      {"+0000 2026-01-01 10:00:00 DEBUG [1 0ms] x", EngineLineLevel::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_line_level(c.line), c.level) << c.line;
}

class EngineLogTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    // The monitor outlives a single test, so a down state or counts from an earlier one would
    // shift the results here. Events are cleared after the reset so that the tests see just their
    // own.
    upstream_monitor::reset(app_, false);
    app_.clear_events();
  }
  // Runs while app_ and clock_ still exist, because the monitor is settled using both of them; the
  // members are destroyed only after TearDown.
  void TearDown() override { testing::settle_upstream_monitor(app_, clock_); }

  // Filters by level and by the log target of the engine output, so records from other modules
  // don't disturb the exact comparisons.
  std::vector<std::string> records(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : capture_.records()) {
      if (r.level == level && r.target == "zentor_lib::core::sidecar") out.push_back(r.message);
    }
    return out;
  }
  std::vector<std::filesystem::path> fatal_copies() const {
    std::vector<std::filesystem::path> out;
    // With the error code given, a missing data folder yields no copies instead of an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sandbox_.data_dir(), ec)) {
      if (e.path().filename().string().starts_with("sing-box-config-FATAL-")) out.push_back(e.path());
    }
    return out;
  }

  testing::TestApp app_;
  testing::FakeClock clock_{testing::FakeClock::Sleeps::Block};
  log::Capture capture_;
};

TEST_F(EngineLogTest, LevelsAreLoggedWithTheCleanedLine) {
  // The colour codes and the two trailing spaces are gone from the logged line. In the next line
  // the written \n loses just its backslash, which leaves "Slow n".
  log_singbox_stderr_line("+0000 2026-01-01 10:00:00 \x1b[31mERROR\x1b[0m [7 3ms] dns: exchange failed  ", app_);
  log_singbox_stderr_line("+0000 2026-01-01 10:00:00 \x1b[33mWARN\x1b[0m [7 3ms] Slow \\n", app_);
  log_singbox_stderr_line("+0000 2026-01-01 10:00:00 \x1b[36mINFO\x1b[0m [7 3ms] router: ok", app_);
  // Nothing is left of this line after stripping and trimming, so it must not produce a record
  // with only the prefix.
  log_singbox_stderr_line(" \t\x1b[0m\xe3\x80\x80 ", app_);  // blanks, a colour code, an ideographic space
  // The short form, coloured as the engine writes it even on a pipe.
  log_singbox_stderr_line("\x1b[31mERROR\x1b[0m[0012] reload service: bad", app_);
  log_singbox_stderr_line("\x1b[33mWARN\x1b[0m[0000] legacy option is deprecated", app_);

  EXPECT_EQ(records(log::Level::Error),
            (std::vector<std::string>{"[sing-box stderr] +0000 2026-01-01 10:00:00 ERROR [7 3ms] dns: exchange failed",
                                      "[sing-box stderr] ERROR[0012] reload service: bad"}));
  EXPECT_EQ(records(log::Level::Warn),
            (std::vector<std::string>{"[sing-box stderr] +0000 2026-01-01 10:00:00 WARN [7 3ms] Slow n",
                                      "[sing-box stderr] WARN[0000] legacy option is deprecated"}));
  // Six lines went in; the INFO line and the blank one leave no record.
  EXPECT_EQ(capture_.records().size(), 4u);
  EXPECT_TRUE(fatal_copies().empty());
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(EngineLogTest, FatalLineCopiesTheConfigurationPrivately) {
  auto dir = sandbox_.data_dir();
  // The configuration is made readable for everyone, so the 0600 found on the copy at the end
  // can't have been taken over from the source.
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "sing-box-config.json") << "{\"log\": {}}"; }
  ::chmod((dir / "sing-box-config.json").c_str(), 0644);

  log_singbox_stderr_line("\x1b[31mFATAL\x1b[0m[0000] start service: listen tcp 127.0.0.1:1080: bind", app_);

  EXPECT_EQ(records(log::Level::Error),
            std::vector<std::string>{"[sing-box FATAL] FATAL[0000] start service: listen tcp 127.0.0.1:1080: bind"});
  EXPECT_TRUE(records(log::Level::Warn).empty());
  auto copies = fatal_copies();
  ASSERT_EQ(copies.size(), 1u);
  auto name = copies[0].filename().string();
  // sing-box-config-FATAL-YYYYMMDDTHHMMSS.json
  ASSERT_EQ(name.size(), std::string("sing-box-config-FATAL-20260101T100000.json").size()) << name;
  // The prefix is 22 characters long and the date takes positions 22 to 29, so the T that starts
  // the time sits at 30.
  EXPECT_EQ(name[30], 'T') << name;
  std::stringstream content;
  content << std::ifstream(copies[0]).rdbuf();
  EXPECT_EQ(content.str(), "{\"log\": {}}");
  struct stat st {};
  ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
  // The copy holds the full configuration, so group and others get no access to it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EngineLogTest, FatalOnlyAsLevelWordAndCopyFailureIsLogged) {
  log_singbox_stderr_line("+0000 2026-01-01 10:00:00 INFO [1 0ms] outbound: resolved fatal.example.com", app_);
  EXPECT_TRUE(capture_.records().empty());

  // There is no configuration file in this test, so the copy fails. That adds a warning but
  // doesn't suppress the fatal line, which is still logged as an error.
  log_singbox_stderr_line("fatal[0000] decode config", app_);
  EXPECT_EQ(records(log::Level::Error), std::vector<std::string>{"[sing-box FATAL] fatal[0000] decode config"});
  EXPECT_EQ(records(log::Level::Warn),
            std::vector<std::string>{"[sing-box FATAL] config copy failed: sing-box-config.json does not exist"});
}

TEST_F(EngineLogTest, HintsFeedTheMonitorWhateverTheLevel) {
  const std::string failure =
      "+0000 2026-01-01 10:00:00 INFO [9 5s] outbound/vless[proxy-out]: connection: open connection to "
      "example.com:443 using outbound/vless[proxy-out]: dial tcp 192.0.2.1:443: i/o timeout";
  const std::string refused = "ERROR [3 0ms] connection: open connection to x: connection refused";
  const std::string near_miss = "ERROR [3 0ms] connection: dial x: connection refused";  // no "open connection"
  // The near miss comes first on purpose. If it counted, the refused line would already be the
  // third failure and the monitor would be down one step too early.
  log_singbox_stderr_line(near_miss, app_);
  log_singbox_stderr_line(failure, app_);
  log_singbox_stderr_line(refused, app_);
  EXPECT_FALSE(upstream_monitor::is_down());
  // This is the third counted failure after one on an INFO line and one on an ERROR line; it has
  // no level word at all. The three also end in different reasons: timeout, refusal and deadline.
  log_singbox_stderr_line("x connection: open connection to y: context deadline exceeded", app_);
  EXPECT_TRUE(upstream_monitor::is_down());
  EXPECT_EQ(app_.payloads("upstream-status-changed"), std::vector<nlohmann::json>{"down"});

  const std::string success =
      "+0000 2026-01-01 10:00:00 INFO [10 0ms] outbound/vless[proxy-out]: outbound connection to example.com:443";
  const std::string other_protocol =
      "+0000 2026-01-01 10:00:00 INFO [10 0ms] outbound/trojan[proxy-out]: outbound connection to example.com:443";
  // Neither group may count as success: the first has the right text but also the word ERROR, the
  // second names another protocol. The monitor staying down after ten such lines shows that they
  // are ignored.
  for (int i = 0; i < 5; ++i) log_singbox_stderr_line(success + " ERROR", app_);
  for (int i = 0; i < 5; ++i) log_singbox_stderr_line(other_protocol, app_);
  EXPECT_TRUE(upstream_monitor::is_down());
  // Five plain successes bring the upstream back. The event list then holds one down and one ok,
  // so the lines in between announced nothing.
  for (int i = 0; i < 5; ++i) log_singbox_stderr_line(success, app_);
  EXPECT_FALSE(upstream_monitor::is_down());
  EXPECT_EQ(app_.payloads("upstream-status-changed"), (std::vector<nlohmann::json>{"down", "ok"}));
}

}  // namespace
}  // namespace zentor::core
