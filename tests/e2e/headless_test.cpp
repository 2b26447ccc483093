/*
 * Runs the real headless program as a child process and checks its exit status, both output
 * streams and the files left in the sandbox's data folder. The one-shot tests go through the
 * fixture's helper, which puts --invoke before the arguments and passes environment changes on.
 * The --stdio test writes a whole batch of requests at once, then matches the replies by id,
 * because their order is fixed only for some commands.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "e2e/headless_process.hpp"
#include "support/sandbox.hpp"
#include "utils/json.hpp"

namespace zentor::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so callers cannot tell a missing file from
// an empty one.
std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class HeadlessTest : public SandboxTest {
 protected:
  // A string in env sets a variable for the child; std::nullopt takes it away, as the no-home test
  // does with HOME.
  ProcessResult invoke(const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> argv{"--invoke"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(headless_exe(), argv, "", env);
  }
};

TEST_F(HeadlessTest, InvokeStreamsAndStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Success is status 0 with JSON and a newline on standard output; failure is status 1 with only
  // text on standard error. The rows also fix that command names are case-sensitive, that an
  // unknown key such as `extra` is ignored, and that 70000 is refused because a u16 ends at 65535.
  const Case cases[] = {
      {{"get_memory_stats"},
       0,
       R"({"rss_kb":0,"vm_kb":0,"rss_human":"0 KB","vm_human":"0 KB"})"
       "\n",
       ""},
      {{"list_routing_rules", "{}"}, 0, "[]\n", ""},
      {{"check_port_available", R"({"port":0,"extra":true})"}, 0, "true\n", ""},
      {{"Connect"}, 1, "", "Command Connect not found\n"},
      {{"check_port_available"},
       1,
       "",
       "invalid args `port` for command `check_port_available`: command check_port_available missing required key "
       "port\n"},
      {{"check_port_available", R"({"port":"80"})"},
       1,
       "",
       "invalid args `port` for command `check_port_available`: invalid type: string, expected u16\n"},
      {{"update_config", R"({"config":{"proxy_port":70000}})"},
       1,
       "",
       "invalid args `config` for command `update_config`: invalid value: integer `70000`, expected u16\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = invoke(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "config.json"));  // the rejected update wrote nothing
  // Arguments that are not JSON give status 2, apart from the 1 of a command that fails.
  EXPECT_EQ(invoke({"get_config", "{not json"}).status, 2);
}

TEST_F(HeadlessTest, StartUpLogsTheBuildRecord) {
  ASSERT_EQ(invoke({"get_build_info"}).status, 0);
  auto log = file_text(sandbox_.data_dir() / "zentor-diag.log");
  EXPECT_NE(log.find(" INFO zentor_lib: [build] zentor v0.2.0 ["), std::string::npos) << log;
  EXPECT_NE(log.find("| target=linux-x86_64\n"), std::string::npos) << log;

  // Removing the first run's log leaves only the second run's output to read, where the INFO build
  // record must be filtered out at level warn.
  fs::remove(sandbox_.data_dir() / "zentor-diag.log");
  ASSERT_EQ(invoke({"get_config"}, {{"ZENTOR_LOG", "warn"}}).status, 0);
  EXPECT_EQ(file_text(sandbox_.data_dir() / "zentor-diag.log"), "");
}

TEST_F(HeadlessTest, NoHomeFailsWithTheStoreTextAndPrintsNothingElse) {
  auto r = invoke({"get_config"}, {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to get app data dir: unknown path\n");
}

TEST_F(HeadlessTest, StdioAnswersEveryRequestThenExits) {
  // The blank line after request 2 must draw no reply, and request 6 must be answered although no
  // newline ends it.
  const std::string input =
      R"({"id":1,"cmd":"update_config","args":{"config":{"proxy_port":2000,"theme":"dark","language":"de","autostart":false,"minimize_to_tray":true}}})"
      "\n"
      R"({"id":2,"cmd":"get_config"})"
      "\n\n"
      R"({"id":3,"cmd":"sidecar_status","args":{}})"
      "\n"
      R"({"id":4,"cmd":"connect"})"
      "\n"
      R"({"id":5,"cmd":"nope","args":{}})"
      "\n"
      R"({"id":6,"cmd":"get_preset_rulesets"})";  // no newline at the very end
  auto r = run_process(headless_exe(), {"--stdio"}, input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<int, json::Ordered> replies;
  for (const auto& line : r.out_lines()) {
    auto j = json::Ordered::parse(line);
    ASSERT_TRUE(j.contains("id")) << line;
    // On two bools, != means exactly one of them: a reply with both keys or with neither fails.
    EXPECT_TRUE(j.contains("ok") != j.contains("err")) << line;
    EXPECT_TRUE(replies.emplace(j["id"].get<int>(), j).second) << "two replies: " << line;
  }
  // Fatal, because operator[] below would quietly insert a null reply for a missing id.
  ASSERT_EQ(replies.size(), 6u) << r.out;
  EXPECT_EQ(replies[1].dump(), R"({"id":1,"ok":null})");
  EXPECT_EQ(replies[2]["ok"]["proxy_port"], 2000);
  EXPECT_EQ(replies[2]["ok"]["tun_mode"], false);
  EXPECT_TRUE(replies[4]["err"].get<std::string>().starts_with("invalid args `serverId` for command `connect`") ||
              replies[4]["err"] == "Command connect is not yet available");
  EXPECT_EQ(replies[5].dump(), R"({"id":5,"err":"Command nope not found"})");
  EXPECT_EQ(replies[6]["ok"].size(), 4u);

  // Main-thread replies come in the order of the requests.
  std::vector<int> main_order;
  for (const auto& line : r.out_lines()) {
    int id = json::Ordered::parse(line)["id"].get<int>();
    // Replies 3 and 4 may land anywhere: an output order of 1, 3, 2, 5, 4, 6 still gives 1, 2, 5,
    // 6 here.
    if (id == 1 || id == 2 || id == 5 || id == 6) main_order.push_back(id);
  }
  EXPECT_EQ(main_order, (std::vector<int>{1, 2, 5, 6}));
}

}  // namespace
}  // namespace zentor::testing
