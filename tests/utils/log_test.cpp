/*
 * Checks which records a filter lets through, how a line is written, and how the log file is
 * opened and rotated. init_from_environment finds the data folder through HOME and installs the
 * outcome for the whole process; info() and error() then write through it. The tests that call it
 * therefore finish by installing a plain filter with no file, so later tests do not write into a
 * sandbox that is gone.
 */
#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/sandbox.hpp"

namespace zentor::log {
namespace {

TEST(LogFilter, LevelsAndTargets) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
  };
  // The longest matching target decides, not the most permissive one. With debug, core=error and
  // ports=trace, a trace record from ports passes, while a warning from core::x is refused by
  // core=error although the default is debug. A target covers its children past "::", so "core"
  // does not match "corex".
  const Case cases[] = {
      {"info", Level::Info, "zentor_lib", true},
      {"info", Level::Debug, "zentor_lib", false},
      {"warn", Level::Info, "zentor_lib", false},
      {"warn", Level::Warn, "zentor_lib::core", true},
      {"WARN", Level::Error, "x", true},
      {"info,zentor_lib::core=debug", Level::Debug, "zentor_lib::core::sidecar", true},
      {"info,zentor_lib::core=debug", Level::Debug, "zentor_lib::corex", false},
      {"info,zentor_lib::core=debug", Level::Debug, "zentor_lib", false},
      {"debug,zentor_lib::core=error,zentor_lib::core::ports=trace", Level::Trace, "zentor_lib::core::ports", true},
      {"debug,zentor_lib::core=error,zentor_lib::core::ports=trace", Level::Warn, "zentor_lib::core::x", false},
      {"off", Level::Error, "zentor_lib", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.spec);
    ASSERT_TRUE(f) << c.spec;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.spec << " " << c.target;
  }
  // Nothing at all, an unknown level, a missing target and bare commas: none yields a filter.
  for (const char* bad : {"", "a=loud", "=info", ",,"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(LogFormat, LineShape) {
  Record r{Level::Warn, "zentor_lib::core::ports", "[ports] moved",
           std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456LL))};
  // The microseconds are kept in full, and the level is padded to five characters, which is why
  // two spaces stand before WARN.
  EXPECT_EQ(format_line(r, false), "2023-11-14T22:13:20.123456Z  WARN zentor_lib::core::ports: [ports] moved\n");
  r.level = Level::Error;
  EXPECT_NE(format_line(r, true).find("\x1b["), std::string::npos);
}

TEST(LogInit, FileRotationAndFallback) {
  testing::SandboxHome sandbox;
  auto dir = sandbox.data_dir();
  std::filesystem::create_directories(dir);
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  // 5,242,880 is 5 * 1024 * 1024. A file of exactly that size is continued; one byte more and it
  // is moved aside at start.
  for (Case c : {Case{5'242'880, false}, Case{5'242'881, true}}) {
    // A leftover from an earlier round would make the exists() check below meaningless.
    std::filesystem::remove(dir / kOldLogFileName);
    { std::ofstream(dir / kLogFileName, std::ios::trunc) << std::string(c.size, 'x'); }
    auto outcome = init_from_environment();
    ASSERT_TRUE(outcome.to_file);
    info("zentor_lib", "hello {}", 1);
    ASSERT_EQ(std::filesystem::exists(dir / kOldLogFileName), c.rotated);
    auto size = std::filesystem::file_size(dir / kLogFileName);
    if (c.rotated) {
      EXPECT_EQ(std::filesystem::file_size(dir / kOldLogFileName), c.size);
      // After rotation the new file holds just what was logged since, far below the old size.
      EXPECT_LT(size, 200u);
    } else {
      EXPECT_GT(size, c.size);
    }
  }
  ::unsetenv("HOME");
  auto outcome = init_from_environment();
  EXPECT_FALSE(outcome.to_file);
  install(Filter::info(), nullptr);
}

TEST(LogInit, ANoisySessionRotatesAndKeepsTheNewestRecords) {
  testing::SandboxHome sandbox;
  auto dir = sandbox.data_dir();
  ASSERT_TRUE(init_from_environment().to_file);
  const std::string filler(1000, 'e');
  // A record is longer than its 1000-byte filler, so more than three limits' worth is written and
  // the file rotates more than once.
  const int records = static_cast<int>(3 * kRotateAboveBytes / filler.size());
  for (int i = 0; i < records; ++i) error("zentor_lib::core::engine_log", "[sing-box] {} {}", i, filler);
  error("zentor_lib::core::engine_log", "the last record");
  auto size_of = [&](const char* name) { return std::filesystem::file_size(dir / name); };
  // Each file passes the limit by at most one record before it is moved aside.
  EXPECT_LE(size_of(kLogFileName) + size_of(kOldLogFileName), 2 * (kRotateAboveBytes + 1100));
  // 1100 leaves room for the filler plus the time, level, target and index before it.
  EXPECT_LE(size_of(kOldLogFileName), kRotateAboveBytes + 1100);
  std::ifstream in(dir / kLogFileName);
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("the last record"), std::string::npos);
  install(Filter::info(), nullptr);
}

TEST(LogCapture, KeepsRecordsAndRestores) {
  // The capture must exist before the record is logged. It keeps the target apart from the
  // formatted text.
  Capture capture;
  debug("zentor_lib::x", "value {}", 42);
  EXPECT_TRUE(capture.contains("value 42"));
  EXPECT_EQ(capture.records().at(0).target, "zentor_lib::x");
}

}  // namespace
}  // namespace zentor::log
