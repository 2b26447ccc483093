/*
 * Checks that the data commands of the headless program keep their state on disk and read it back.
 * One test runs every command in a process of its own, so that a later command can see an earlier
 * one's effect only through the stored files. The other writes log and statistics files first and
 * then sends five commands to a single process, comparing each output line exactly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/headless_process.hpp"
#include "support/sandbox.hpp"
#include "utils/json.hpp"

namespace zentor::testing {
namespace {

class DataModelHeadlessTest : public SandboxTest {
 protected:
  // Each call starts a new process and waits for it to end; args is JSON text and defaults to an
  // empty object.
  ProcessResult invoke(const std::string& name, const std::string& args = "{}") {
    return run_process(headless_exe(), {"--invoke", name, args});
  }
};

TEST_F(DataModelHeadlessTest, StoresPersistAcrossInvocations) {
  const std::string server =
      R"({"id":"s1","name":"Tokyo","address":"t.example","port":443,"protocol":"vless","uuid":"u",)"
      R"("status":"available","added_at":"2026-01-01T00:00:00+00:00"})";
  auto added = invoke("add_server", R"({"server":)" + server + "}");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "null\n");
  // A duplicate id is refused with exit status 1 and a message on the error stream, and the list
  // below still has one entry.
  auto again = invoke("add_server", R"({"server":)" + server + "}");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Server with id s1 already exists\n");
  auto listed = invoke("list_servers");
  ASSERT_EQ(listed.status, 0);
  auto list = json::Ordered::parse(listed.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Tokyo");
  // The record sent above has no such field, so the default has to be filled in.
  EXPECT_EQ(list[0]["favorite"], false);

  EXPECT_EQ(invoke("activate_preset", R"({"presetId":"block-ads"})").status, 0);
  EXPECT_EQ(json::Ordered::parse(invoke("get_config").out)["routing_mode"], "rules");
}

TEST_F(DataModelHeadlessTest, SetupHookRegistersTheActivityStates) {
  // The streams below do not create folders, so this one must exist first.
  std::filesystem::create_directories(sandbox_.data_dir());
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // process starts.
  std::ofstream(sandbox_.data_dir() / "logs.json")
      << R"([{"timestamp":"2026-01-01T00:00:00+00:00","level":"info","message":"old"}])";
  std::ofstream(sandbox_.data_dir() / "stats.json") << R"({"total_upload":5,"total_download":6,"sessions":[]})";
  // The second command leaves out "args", which must work like an empty object.
  auto r = run_process(headless_exe(), {"--stdio"},
                       R"({"id":1,"cmd":"get_logs","args":{}})"
                       "\n"
                       R"({"id":2,"cmd":"export_logs"})"
                       "\n"
                       R"({"id":3,"cmd":"get_cumulative_stats","args":{}})"
                       "\n"
                       R"({"id":4,"cmd":"clear_logs","args":{}})"
                       "\n"
                       R"({"id":5,"cmd":"get_logs","args":{}})"
                       "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = r.out_lines();
  // Replies come in the order of the commands, so the last one shows the log after clear_logs.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], R"({"id":1,"ok":[{"timestamp":"2026-01-01T00:00:00+00:00","level":"info","message":"old"}]})");
  EXPECT_EQ(lines[1], R"({"id":2,"ok":"[2026-01-01T00:00:00+00:00] [INFO] old"})");
  EXPECT_EQ(lines[2], R"({"id":3,"ok":{"total_upload":5,"total_download":6,"sessions":[]}})");
  EXPECT_EQ(lines[3], R"({"id":4,"ok":null})");
  EXPECT_EQ(lines[4], R"({"id":5,"ok":[]})");
}

}  // namespace
}  // namespace zentor::testing
