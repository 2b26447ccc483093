/*
 * Runs StatsManager against a real stats.json in a sandboxed data folder. The manager reads the
 * file while it is constructed, so a test that cares about loading seeds or blocks the folder
 * first and starts its log capture before creating the manager. Later calls change the totals in
 * memory and then save, and the two can differ when a save fails, so tests compare get_stats()
 * with the text on disk.
 */
#include "core/stats.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "utils/log.hpp"

namespace zentor::core {
namespace {

// A file that cannot be opened yields an empty string, so a missing file and an empty one look the
// same to the caller.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StatsTest : public testing::SandboxTest {
 protected:
  std::filesystem::path file() const { return sandbox_.data_dir() / "stats.json"; }
  // Replaces earlier content. The temporary stream closes at the end of its statement, so the text
  // is on disk before a manager is constructed.
  void write_file(const std::string& text) {
    std::filesystem::create_directories(sandbox_.data_dir());
    std::ofstream(file()) << text;
  }
  // Puts a plain file where the data folder should be, so it cannot be made.
  void block_data_dir() {
    // An existing folder has to go first, because an ofstream cannot open a directory for writing.
    std::filesystem::remove_all(sandbox_.data_dir());
    std::filesystem::create_directories(sandbox_.data_dir().parent_path());
    std::ofstream(sandbox_.data_dir()) << "x";
  }
  testing::TestApp app_;
};

TEST_F(StatsTest, FreshStartRecordAndReset) {
  log::Capture capture;
  StatsManager stats(app_);
  EXPECT_TRUE(capture.contains("Loaded stats: 0 up, 0 down, 0 sessions"));
  EXPECT_EQ(stats.get_stats(), StatsData{});
  EXPECT_FALSE(std::filesystem::exists(file()));

  ASSERT_TRUE(stats.record_session("2026-01-01T00:00:00+00:00", "2026-01-01T01:00:00+00:00", 7, 9, ""));
  ASSERT_TRUE(stats.reset_stats());
  // The whole text is compared, which pins the key order, the two-space indent and the lack of a
  // final newline.
  EXPECT_EQ(slurp(file()), "{\n  \"total_upload\": 0,\n  \"total_download\": 0,\n  \"sessions\": []\n}");
  EXPECT_EQ(stats.get_stats(), StatsData{});
}

TEST_F(StatsTest, RecordingAddsToKeptTotals) {
  // Totals are kept, not derived from the list.
  write_file(R"({"total_upload":1000,"total_download":2000,"sessions":[
    {"started_at":"a","ended_at":"b","upload":1,"download":2,"server_name":"old","extra":true}]})");
  log::Capture capture;
  StatsManager stats(app_);
  EXPECT_TRUE(capture.contains("Loaded stats: 1000 up, 2000 down, 1 sessions"));
  ASSERT_TRUE(stats.record_session("s", "e", 100, 250, "Tokyo"));
  // 1000 + 100 gives 1100 and 2000 + 250 gives 2250, while the listed uploads add up to just 101.
  // The unknown "extra" key does not stop the load.
  StatsData expected{1100, 2250, {{"a", "b", 1, 2, "old"}, {"s", "e", 100, 250, "Tokyo"}}};
  EXPECT_EQ(stats.get_stats(), expected);
  auto doc = json::parse_strict(slurp(file()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(*stats_data_from_json(*doc), expected);
  EXPECT_EQ(to_json(expected).dump(),
            R"({"total_upload":1100,"total_download":2250,"sessions":[{"started_at":"a","ended_at":"b","upload":1,)"
            R"("download":2,"server_name":"old"},{"started_at":"s","ended_at":"e","upload":100,"download":250,)"
            R"("server_name":"Tokyo"}]})");
}

TEST_F(StatsTest, TotalsSaturateInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Doubled braces are fmt escapes for literal ones. Upload starts 5 below the maximum, so adding
  // 6 would wrap to 0, and download 10 plus the maximum would wrap to 9.
  write_file(fmt::format(R"({{"total_upload":{},"total_download":{},"sessions":[]}})", kMax - 5, 10));
  StatsManager stats(app_);
  ASSERT_TRUE(stats.record_session("s", "e", 6, kMax, "x"));
  auto data = stats.get_stats();
  EXPECT_EQ(data.total_upload, kMax);
  EXPECT_EQ(data.total_download, kMax);
  EXPECT_EQ(data.sessions.back().download, kMax);
}

TEST_F(StatsTest, UnreadableDocumentsStartEmpty) {
  // In order: a session without server_name, a negative total, no sessions list, and a total of
  // 2^64, one more than 64 bits hold.
  const char* cases[] = {
      R"({"total_upload":1,"total_download":2,"sessions":[{"started_at":"a","ended_at":"b","upload":1,"download":2}]})",
      R"({"total_upload":-1,"total_download":2,"sessions":[]})",
      R"({"total_upload":1,"total_download":2})",
      R"({"total_upload":18446744073709551616,"total_download":2,"sessions":[]})",
  };
  for (const char* text : cases) {
    write_file(text);
    StatsManager stats(app_);
    EXPECT_EQ(stats.get_stats(), StatsData{}) << text;
    EXPECT_EQ(slurp(file()), text) << "the read leaves the file alone";
  }
}

TEST_F(StatsTest, SaveFailureKeepsMemoryAndFolderIsMadeAgain) {
  StatsManager stats(app_);
  // Blocked after construction, so loading is unaffected and just the saves fail.
  block_data_dir();
  auto r = stats.record_session("s", "e", 5, 6, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create app data dir: ")) << r.error();
  EXPECT_EQ(stats.get_stats().total_upload, 5u);
  EXPECT_EQ(stats.get_stats().sessions.size(), 1u);
  EXPECT_FALSE(stats.reset_stats());
  EXPECT_EQ(stats.get_stats(), StatsData{});

  std::filesystem::remove(sandbox_.data_dir());  // gone while running: the next save makes it again
  ASSERT_TRUE(stats.record_session("s", "e", 1, 1, "y"));
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(StatsTest, NoDataFolderAtStart) {
  block_data_dir();
  log::Capture capture;
  StatsManager stats(app_);
  EXPECT_TRUE(capture.contains("Failed to ensure data dir for stats: Failed to create app data dir: "));
  EXPECT_FALSE(capture.contains("Loaded stats"));
  EXPECT_EQ(stats.get_stats(), StatsData{});
}

}  // namespace
}  // namespace zentor::core
