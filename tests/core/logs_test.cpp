/*
 * Tests the log manager, which keeps entries in memory and writes them to logs.json in the data
 * folder. Entries are loaded when the manager is built, and each added entry is saved at once. The
 * file and the export run from oldest to newest, while get_logs returns the newest first. Most
 * tests prepare the file or the folder, then build a manager and compare what it returns with what
 * is on disk.
 */
#include "core/logs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace zentor::core {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogsTest : public testing::SandboxTest {
 protected:
  std::filesystem::path file() const { return sandbox_.data_dir() / "logs.json"; }
  // Writes a logs.json of n entries, messages "0" .. "n-1".
  void write_entries(std::size_t n) {
    std::vector<LogEntry> entries;
    // The number in the message is the entry's age rank, so the tests can tell from it exactly
    // which entries were dropped.
    for (std::size_t i = 0; i < n; ++i) entries.push_back({"2026-01-01T00:00:00+00:00", "info", std::to_string(i)});
    std::filesystem::create_directories(sandbox_.data_dir());
    ASSERT_TRUE(config::write_json(file(), entries));
  }
  // Puts a regular file where the data folder should be, so creating the folder fails. Unlike
  // removed permissions, this also stops a process running as root.
  void block_data_dir() {
    std::filesystem::remove_all(sandbox_.data_dir());
    std::filesystem::create_directories(sandbox_.data_dir().parent_path());
    std::ofstream(sandbox_.data_dir()) << "x";
  }
  std::vector<LogEntry> file_entries() {
    auto doc = json::parse_strict(slurp(file()));
    EXPECT_TRUE(doc);
    return *log_entries_from_json(*doc);
  }
  testing::TestApp app_;
};

TEST_F(LogsTest, EntriesAreStampedNewestFirstAndExported) {
  // The fake clock gives all three entries the same time, so the stamp worked out afterwards
  // matches them and their order can't come from sorting by time.
  testing::FakeClock clock;
  LogManager logs(app_);
  EXPECT_TRUE(logs.get_logs().empty());
  EXPECT_EQ(logs.export_logs(), "");

  logs.add_entry("info", "Connected to Tokyo");
  logs.add_entry("error", "");  // same instant: order of adding is kept
  // Upper-casing the level for the export turns one letter into two, STRASSE, which a byte-by-byte
  // conversion would miss. The stored level keeps its spelling.
  logs.add_entry("straße", "x\ny");
  const auto stamp = time::rfc3339_utc(clock.wall_now());
  ASSERT_TRUE(stamp.ends_with("+00:00"));

  auto newest_first = logs.get_logs();
  ASSERT_EQ(newest_first.size(), 3u);
  EXPECT_EQ(newest_first[0], (LogEntry{stamp, "straße", "x\ny"}));
  EXPECT_EQ(newest_first[2], (LogEntry{stamp, "info", "Connected to Tokyo"}));
  EXPECT_EQ(logs.export_logs(),
            "[" + stamp + "] [INFO] Connected to Tokyo\n[" + stamp + "] [ERROR] \n[" + stamp + "] [STRASSE] x\ny");
  EXPECT_EQ(file_entries().size(), 3u);
  EXPECT_EQ(file_entries().front().message, "Connected to Tokyo");
  EXPECT_EQ(to_json(newest_first[2]).dump(),
            R"({"timestamp":")" + stamp + R"(","level":"info","message":"Connected to Tokyo"})");
}

TEST_F(LogsTest, LongFileLoadedWholeThenTrimmedAtNextEntry) {
  write_entries(12'000);
  log::Capture capture;
  LogManager logs(app_);
  EXPECT_TRUE(capture.contains("Loaded 12000 log entries"));
  auto all = logs.get_logs();
  ASSERT_EQ(all.size(), 12'000u);
  EXPECT_EQ(all.front().message, "11999");

  // Loading doesn't trim; adding does. 12,000 entries plus one makes 12,001, so the oldest 2,001,
  // messages 0 to 2000, go and 2001 becomes the oldest, in memory and in the file.
  logs.add_entry("info", "new");
  all = logs.get_logs();
  ASSERT_EQ(all.size(), 10'000u);
  EXPECT_EQ(all.front().message, "new");
  EXPECT_EQ(all.back().message, "2001");
  auto saved = file_entries();
  ASSERT_EQ(saved.size(), 10'000u);
  EXPECT_EQ(saved.front().message, "2001");
  EXPECT_EQ(saved.back().message, "new");
}

TEST_F(LogsTest, TheEntryPastTheCapDropsExactlyTheOldest) {
  write_entries(10'000);
  LogManager logs(app_);
  // From exactly 10,000 the new entry pushes out just message 0, which leaves 1 as the oldest.
  logs.add_entry("info", "new");
  auto all = logs.get_logs();
  ASSERT_EQ(all.size(), 10'000u);
  EXPECT_EQ(all.back().message, "1");
}

TEST_F(LogsTest, UnreadableFileStartsEmptyAndIsLeftAlone) {
  std::filesystem::create_directories(sandbox_.data_dir());
  // Valid JSON, but the entry lacks its level, so nothing is loaded. The file is not rewritten at
  // that point, and its text is still there to be looked at.
  const std::string text = R"([{"timestamp":"t","message":"no level"}])";
  std::ofstream(file()) << text;
  log::Capture capture;
  LogManager logs(app_);
  EXPECT_TRUE(logs.get_logs().empty());
  EXPECT_TRUE(capture.contains("Loaded 0 log entries"));
  EXPECT_EQ(slurp(file()), text);
}

TEST_F(LogsTest, SaveFailuresAreLoggedAndMemoryKept) {
  LogManager logs(app_);
  logs.add_entry("info", "first");
  block_data_dir();
  log::Capture capture;
  // Each failed save logs its own error, hence two failures for two entries, and the entries stay
  // in memory next to the first.
  logs.add_entry("info", "second");
  logs.add_entry("info", "third");
  EXPECT_EQ(logs.get_logs().size(), 3u);
  int failures = 0;
  for (const auto& r : capture.records()) {
    if (r.level == log::Level::Error && r.target == "zentor_lib::core::logs" &&
        r.message.starts_with("Failed to save logs: Failed to create app data dir: ")) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 2);
  // Clearing empties the memory even though the file can't be written, and the caller gets the
  // error.
  auto cleared = logs.clear_logs();
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().starts_with("Failed to create app data dir: "));
  EXPECT_TRUE(logs.get_logs().empty());

  // With the blocking file gone, clearing creates the folder again and writes an empty array.
  std::filesystem::remove(sandbox_.data_dir());
  ASSERT_TRUE(logs.clear_logs());
  EXPECT_EQ(slurp(file()), "[]");
}

TEST_F(LogsTest, NoDataFolderAtStart) {
  block_data_dir();
  log::Capture capture;
  LogManager logs(app_);
  EXPECT_TRUE(capture.contains("Failed to ensure data dir for logs: Failed to create app data dir: "));
  // Without a data folder no load is reported, not even one of 0 entries, which sets this case
  // apart from an unreadable file.
  EXPECT_FALSE(capture.contains("Loaded"));
}

}  // namespace
}  // namespace zentor::core
