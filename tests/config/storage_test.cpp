/*
 * Drives the JSON file layer on real files in a sandboxed data folder, with RoutingConfig as the
 * record. A test arranges the path, calls read_json or write_json, then looks at the result, the
 * captured log and the folder. Reading tells text that does not parse, which gives the default,
 * from a file that cannot be read, which is an error. Saving writes a temporary file named after
 * the store and process id and renames it into place; a target that does not parse is first kept
 * under another name.
 */
#include "config/storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "routing/model.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "utils/log.hpp"

namespace zentor::config {
namespace {

namespace fs = std::filesystem;
using routing::RoutingConfig;

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }
// stat follows symbolic links, so this is the mode of the link's target. The mask drops the file
// type and keeps the nine permission bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
// Lists bare names, sorted because directory_iterator promises no order. Hidden names are
// included, so a forgotten temporary file shows up in the comparisons.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A complete rule that reads without complaint. Tests use it where the content itself must not be
// the cause of a failure.
const char* kOneRule = R"({"rules":[{"id":"a","name":"A","enabled":true,"action":"direct","conditions":[]}]})";

class StorageTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    dir_ = sandbox_.data_dir();
    fs::create_directories(dir_);
    path_ = dir_ / "routing.json";
  }
  fs::path dir_, path_;
  testing::TestApp app_;
};

TEST_F(StorageTest, ReadOutcomes) {
  // An empty error means that the read must succeed, even if it does so by falling back to the
  // default. A zero in rules therefore fits both an empty list and unusable text; record tells the
  // two apart.
  struct Case {
    const char* label;
    std::string content;  // "<missing>" / "<folder>": no file / a folder at the path
    size_t rules;         // rules of the result when it reads
    std::string error;    // expected error text (prefix) when the read fails
    std::string record;   // a text that one log record must contain
  };
  std::string e300;
  // Each e-acute takes two bytes, so 300 of them make the 600 bytes named in the log record. The
  // text also serves to check that the log gives the size and not the content.
  for (int i = 0; i < 300; ++i) e300 += "\xC3\xA9";
  // Bad JSON and bad UTF-8 part ways here: a trailing {}, a byte-order mark or a repeated key
  // gives the default, but a byte sequence that is not UTF-8 is a read error. The bytes ED A0 80
  // encode a surrogate, which UTF-8 forbids, and C3 is a first byte with nothing after it.
  const Case cases[] = {
      {"missing", "<missing>", 0, "", "[storage] read_json: file not found, using default: \""},
      {"valid", kOneRule, 1, "", "[storage] read_json: ok \""},
      {"valid, pretty", "{\n  \"rules\": []\n}\n", 0, "", "(18 bytes, type=zentor_lib::routing::RoutingConfig)"},
      {"empty", "", 0, "", "(0 bytes), falling back to default (type=zentor_lib::routing::RoutingConfig)"},
      {"300 e-acute", e300, 0, "", "(600 bytes), falling back"},
      {"trailing text", std::string(kOneRule) + " {}", 0, "", "CORRUPTED JSON"},
      {"byte-order mark", "\xEF\xBB\xBF{\"rules\":[]}", 0, "", "CORRUPTED JSON"},
      {"duplicate key", R"({"rules":[],"rules":[]})", 0, "", "duplicate field `rules`"},
      {"missing key in one element", R"({"rules":[{"id":"a","name":"A","action":"direct","conditions":[]}]})", 0, "",
       "missing field `enabled`"},
      {"not UTF-8", "{\"rules\":[{\"id\":\"\xFF\"}]}", 0, "Failed to read file: stream did not contain valid UTF-8",
       "[storage] read_json: read failed for \""},
      {"not UTF-8 after a long ASCII run", std::string(kOneRule) + std::string(13, ' ') + "\xC3", 0,
       "Failed to read file: stream did not contain valid UTF-8", "read failed for"},
      {"a surrogate's encoding amid ASCII", "{\"rules\":[]}        \xED\xA0\x80        ", 0,
       "Failed to read file: stream did not contain valid UTF-8", "read failed for"},
      {"folder", "<folder>", 0, "Failed to read file: Is a directory", "read failed for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all also clears the folder that one case puts at this path; a plain remove would do
    // for files only.
    fs::remove_all(path_);
    if (c.content == "<folder>") {
      fs::create_directories(path_);
    } else if (c.content != "<missing>") {
      spit(path_, c.content);
    }
    log::Capture capture;
    auto r = read_json<RoutingConfig>(path_);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->rules.size(), c.rules);
    } else {
      ASSERT_FALSE(r);
      // rfind with position 0 can match at the start only, so this is a prefix test. It lets a
      // case leave out the end of the message, such as the system's error number.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
    EXPECT_TRUE(capture.contains(c.record)) << capture.text();
    EXPECT_EQ(capture.text().find("\xC3\xA9"), std::string::npos);
    if (c.content == "<missing>") {
      EXPECT_FALSE(fs::exists(path_));
    } else if (c.content != "<folder>") {
      // Reading leaves even a corrupt file as it was. Moving it aside is left to the next save.
      EXPECT_EQ(slurp(path_), c.content);
    }
  }
}

TEST_F(StorageTest, UnreadableFileIsAnErrorNotADefault) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  spit(path_, kOneRule);
  fs::permissions(path_, fs::perms::none);
  auto r = read_json<RoutingConfig>(path_);
  // An error lets the caller tell a file that is there but closed to it from a missing one, which
  // reads as the default.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read file: Permission denied (os error 13)");
}

TEST_F(StorageTest, SaveFormAndMode) {
  // The old file has an unknown key but still reads as the record, so the save replaces it without
  // keeping a copy, and routing.json is the only entry afterwards.
  spit(path_, R"({"rules":[],"extra":1})");
  ::chmod(path_.c_str(), 0644);
  RoutingConfig config;
  config.rules.push_back({.id = "r", .name = "", .enabled = false, .action = routing::RuleAction::Block});
  log::Capture capture;
  ASSERT_TRUE(write_json(path_, config));
  std::string text = slurp(path_);
  EXPECT_EQ(text,
            "{\n  \"rules\": [\n    {\n      \"id\": \"r\",\n      \"name\": \"\",\n      \"enabled\": false,\n"
            "      \"action\": \"block\",\n      \"conditions\": []\n    }\n  ]\n}");
  // The old file had mode 0644. The new one must not take that over, since the store is for its
  // owner only.
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(entries(dir_), std::vector<fs::path>{"routing.json"});
  EXPECT_TRUE(capture.contains(fmt::format(
      "[storage] write_json: ok {} ({} bytes, type=zentor_lib::routing::RoutingConfig)", quoted(path_), text.size())));
}

TEST_F(StorageTest, GenericDocumentSortsKeysAndKeepsText) {
  auto doc = json::Json::parse(R"({"b":{"z":1,"a":"é \"q\""},"a":[]})");
  ASSERT_TRUE(write_json_document(path_, doc));
  EXPECT_EQ(slurp(path_), "{\n  \"a\": [],\n  \"b\": {\n    \"a\": \"é \\\"q\\\"\",\n    \"z\": 1\n  }\n}");

  // Judged as a record, valid JSON that is not one is kept aside first.
  spit(path_, R"({"rules":[{}]})");
  ASSERT_TRUE(write_json_document<RoutingConfig>(path_, doc));
  // The two entries are the saved document and the copy of the rejected file.
  EXPECT_EQ(entries(dir_).size(), 2u);
}

TEST_F(StorageTest, StaleTemporaryFileIsReused) {
  auto tmp = dir_ / fmt::format(".routing.json.tmp.{}", ::getpid());
  // This name carries our own process id, so the save itself has to use it. The leftover is far
  // longer than the 17 bytes of the new text, so without truncation its tail would end up in
  // routing.json.
  spit(tmp, std::string(10000, 'x'));
  ::chmod(tmp.c_str(), 0644);
  ASSERT_TRUE(write_json(path_, RoutingConfig{}));
  EXPECT_EQ(slurp(path_), "{\n  \"rules\": []\n}");
  EXPECT_FALSE(fs::exists(tmp));
  auto other = dir_ / ".routing.json.tmp.1";  // another process's leftover stays
  spit(other, "x");
  ASSERT_TRUE(write_json(path_, RoutingConfig{}));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(StorageTest, SpecialFilesAreRefusedAtOnceAndNeverReplaced) {
  struct Case {
    const char* label;
    std::function<bool()> arrange;  // false: not possible here
    int type;                       // S_IFMT bits the path keeps
  };
  // Kept outside the cases so that the socket stays open while its case runs and is closed once at
  // the end.
  int sock = -1;
  const Case cases[] = {
      {"FIFO", [&] { return ::mkfifo(path_.c_str(), 0600) == 0; }, S_IFIFO},
      {"socket",
       [&] {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // sun_path must hold the path and its closing zero byte, hence >= and not >. A longer
         // sandbox path is reported as "could not arrange" and not copied beyond the array.
         if (path_.string().size() >= sizeof address.sun_path) return false;
         std::strcpy(address.sun_path, path_.c_str());
         sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         // Binding is what creates the socket's entry at the path; no listening is needed for
         // that.
         return ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
       },
       S_IFSOCK},
      // A device that never ends: a read of it would never return either.
      {"device", [&] { return ::symlink("/dev/zero", path_.c_str()) == 0; }, S_IFCHR},
  };
  const std::string refused = quoted(path_) + " is not a regular file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(path_);
    if (!c.arrange()) {
      ADD_FAILURE() << "could not arrange";
      continue;
    }
    // The read runs on its own thread so that a read that blocks can be noticed. Opening a FIFO
    // for reading normally waits until somebody opens it for writing.
    auto reading = std::async(std::launch::async, [&] { return read_json<RoutingConfig>(path_); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a reader stuck on the FIFO go before failing.
      int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // Opening the write end releases a waiting open, and closing it gives the reader an end of
      // file. This has to come before FAIL, which returns: destroying the future from std::async
      // waits for its thread and would otherwise hang on the FIFO.
      if (writer >= 0) ::close(writer);
      FAIL() << "the read waited on the special file";
    }
    auto r = reading.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to read file: " + refused);

    // A rename would succeed and put a plain file in place of the special one, so the save has to
    // check the type beforehand. The checks below confirm the type and that no temporary file is
    // left.
    auto saved = write_json(path_, RoutingConfig{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to save file: " + refused);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, static_cast<unsigned>(c.type));
    EXPECT_EQ(entries(dir_), std::vector<fs::path>{"routing.json"});
  }
  if (sock >= 0) ::close(sock);
}

TEST_F(StorageTest, LeftOverTemporaryFilesOfEndedProcessesGo) {
  // The id of a process that has ended stands for a crashed save. Clean-up decides by whether the
  // process in the file name still runs.
  const int ended = testing::ended_process_id();
  ASSERT_GT(ended, 0);
  auto tmp = [&](const char* store, int pid) { return dir_ / fmt::format(".{}.tmp.{}", store, pid); };
  spit(tmp("routing.json", ended), "copy of the rules");
  spit(tmp("servers.json", ended), "copy of the servers");
  spit(tmp("servers.json", 1), "a running process's save");  // pid 1 always runs
  fs::create_directories(tmp("stats.json", ended));          // a folder is no save of ours
  spit(dir_ / fmt::format("routing.json.tmp.{}", ended), "no leading dot: not ours");

  // A save removes its own store's leftovers only.
  log::Capture capture;
  // Only the routing.json leftover goes, as the save looks for names made from its own target. The
  // one for servers.json waits for the sweep below.
  ASSERT_TRUE(write_json(path_, RoutingConfig{}));
  EXPECT_FALSE(fs::exists(tmp("routing.json", ended)));
  EXPECT_TRUE(fs::exists(tmp("servers.json", ended)));
  EXPECT_TRUE(capture.contains("[storage] removed left-over temporary file"));

  // Start-up removes every store's.
  EXPECT_EQ(remove_stale_temp_files(dir_), 1u);
  EXPECT_EQ(entries(dir_),
            (std::vector<fs::path>{fmt::format(".servers.json.tmp.1"), fmt::format(".stats.json.tmp.{}", ended),
                                   "routing.json", fmt::format("routing.json.tmp.{}", ended)}));
}

TEST_F(StorageTest, SaveFailuresLeaveTheTargetAlone) {
  struct Case {
    const char* label;
    // Run inside the loop, not when the table is built, so each case sets up its files just before
    // its own save.
    std::function<fs::path()> arrange;  // returns the target path
    std::string error_prefix;
  };
  // The cases stop a save at three successive steps: taking the file name, creating the parent
  // folder and the final rename. In the last one a folder that is not empty stands at the target,
  // and a file cannot be renamed over it, so by then a temporary file exists.
  const Case cases[] = {
      {"no file name", [&] { return dir_ / ".."; }, "write_json: target has no file name: \""},
      {"parent is a file",
       [&] {
         spit(dir_ / "plain", "x");
         return dir_ / "plain" / "routing.json";
       },
       "Failed to create parent dir: "},
      {"folder at the target",
       [&] {
         fs::create_directories(dir_ / "occupied.json" / "inner");
         return dir_ / "occupied.json";
       },
       "Failed to atomically rename into place: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto target = c.arrange();
    log::Capture capture;
    auto r = write_json(target, RoutingConfig{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
  }
  // The failed rename removed its temporary file and said so.
  for (const auto& e : entries(dir_)) EXPECT_EQ(e.string().find(".tmp."), std::string::npos) << e;
}

TEST_F(StorageTest, UnwritableFolderFailsOnTheTemporaryFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every folder";
  // Written before the folder loses its write permission, so that there is content whose survival
  // can be checked.
  spit(path_, kOneRule);
  ::chmod(dir_.c_str(), 0500);
  auto r = write_json(path_, RoutingConfig{});
  ::chmod(dir_.c_str(), 0700);
  // The folder's mode is put back before the first assertion. A failed ASSERT leaves the test at
  // once and would otherwise leave a folder whose files cannot be deleted.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to write tmp file \"", 0), 0u) << r.error();
  EXPECT_EQ(slurp(path_), kOneRule);
}

TEST_F(StorageTest, UnreadableTargetIsKeptAsideBeforeASave) {
  // Valid JSON, but the rule lacks its other required keys, so it does not read as the record and
  // has to be kept.
  const std::string bad = R"({"rules":[{"id":"a"}]})";
  for (int round = 0; round < 2; ++round) {
    spit(path_, bad);
    log::Capture capture;
    ASSERT_TRUE(write_json(path_, RoutingConfig{}));
    EXPECT_TRUE(capture.contains("does not read as zentor_lib::routing::RoutingConfig; kept it as"));
    // The warning is the first record of the save, so the old content is put aside before the new
    // file is written.
    EXPECT_EQ(capture.records().front().level, log::Level::Warn);
  }
  std::vector<fs::path> kept;
  for (const auto& e : entries(dir_)) {
    if (e.string().starts_with("routing.json.corrupt-")) kept.push_back(dir_ / e);
  }
  ASSERT_EQ(kept.size(), 2u);  // two saves within a second do not overwrite each other
  // Only the lengths are compared, as the time in the name varies. Sorting puts the plain name
  // first; a second copy made within the same second needs a different name, which may be longer.
  EXPECT_EQ(kept[0].filename().string().size(), std::string("routing.json.corrupt-20260101T000000Z").size());
  for (const auto& k : kept) {
    EXPECT_EQ(slurp(k), bad);
    EXPECT_EQ(mode_of(k), 0600u);
  }
  // A readable target is simply replaced.
  ASSERT_TRUE(write_json(path_, RoutingConfig{}));
  // Two kept copies and routing.json make three. A fourth entry would mean that a readable file
  // had been put aside too.
  EXPECT_EQ(entries(dir_).size(), 3u);
}

// Both threads have the same process id and so the same temporary file name. Saves of one path
// have to take turns, or one thread could write into or rename away the other's file.
TEST_F(StorageTest, TwoThreadsSavingOneFile) {
  constexpr int kSaves = 150;
  std::atomic<int> failures{0};
  auto saver = [&](const std::string& id) {
    RoutingConfig config;
    // The 4000-character name makes each save longer, which gives the two threads more chance to
    // overlap.
    config.rules.push_back({.id = id, .name = std::string(4000, 'n'), .action = routing::RuleAction::Proxy});
    for (int i = 0; i < kSaves; ++i) {
      if (!write_json(path_, config)) ++failures;
    }
  };
  std::thread a(saver, "a"), b(saver, "b");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  auto r = read_json<RoutingConfig>(path_);
  ASSERT_TRUE(r);
  // Either thread may have saved last, so both ids are accepted, but the file must hold one whole
  // record and not a mix.
  ASSERT_EQ(r->rules.size(), 1u);
  EXPECT_TRUE(r->rules[0].id == "a" || r->rules[0].id == "b");
  EXPECT_EQ(entries(dir_), std::vector<fs::path>{"routing.json"});
}

TEST_F(StorageTest, SecretsInACorruptFileNeverReachTheLog) {
  const std::string secret = "hunter2-TOPSECRET";
  // Each text puts the secret where a parser's message might quote it: as a stray token, an
  // unknown action, a value of the wrong type for enabled and for rules, and a string that is
  // never closed.
  const std::string files[] = {
      "{\"rules\":[{\"id\":\"" + secret + "\",\"password\": " + secret + "}]}",
      R"({"rules":[{"id":"a","name":"b","enabled":true,"action":")" + secret + R"(","conditions":[]}]})",
      R"({"rules":[{"id":"a","name":"b","enabled":")" + secret + R"(","action":"proxy","conditions":[]}]})",
      R"({"rules":")" + secret + R"("})",
      "\"" + secret + "\n",
  };
  log::Capture capture;
  for (const auto& f : files) {
    spit(path_, f);
    auto r = read_json<RoutingConfig>(path_);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->rules.empty());
    // The save judges the corrupt file again and keeps a copy, so its warnings are captured and
    // searched for the secret as well.
    ASSERT_TRUE(write_json(path_, RoutingConfig{}));
  }
  EXPECT_TRUE(capture.contains("CORRUPTED JSON"));
  EXPECT_EQ(capture.text().find("hunter2"), std::string::npos) << capture.text();
}

TEST_F(StorageTest, DataFolder) {
  // SetUp has already made the folder. It is removed so that ensure_data_dir has to create it,
  // which the check for mode 0700 depends on.
  fs::remove_all(dir_);
  auto dir = ensure_data_dir(app_);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, dir_);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_TRUE(ensure_data_dir(app_));  // an existing folder is fine

  ::setenv("XDG_DATA_HOME", (sandbox_.home() / "xdg").c_str(), 1);
  EXPECT_EQ(*ensure_data_dir(app_), sandbox_.home() / "xdg" / "com.zentor.app");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask, and the folder under
  // the home directory is used again.
  EXPECT_EQ(*ensure_data_dir(app_), dir_);

  // A plain file takes the place of the base folder, so the app's own folder cannot be created
  // below it.
  spit(sandbox_.home() / "file", "x");
  ::setenv("XDG_DATA_HOME", (sandbox_.home() / "file").c_str(), 1);
  auto blocked = ensure_data_dir(app_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("Failed to create app data dir: ", 0), 0u) << blocked.error();

  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no base folder to start from. This gives an error of its
  // own, apart from the one for a folder that cannot be created.
  auto none = ensure_data_dir(app_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("Failed to get app data dir: ", 0), 0u);
}

// Quotes, backslashes and newlines are escaped, so a path stays on one log line with clear ends.
// E2 82 are two bytes of a three-byte character and together become one U+FFFD. The literals are
// split before "b" because b is a hex digit and would be read as part of the escape.
TEST(StoragePaths, QuotedForm) {
  EXPECT_EQ(quoted("/a/b c.json"), "\"/a/b c.json\"");
  EXPECT_EQ(quoted("/a\"b\\c\nd"), "\"/a\\\"b\\\\c\\nd\"");
  // A sequence cut short is one replacement character, as everywhere else.
  EXPECT_EQ(quoted("/a/\xE2\x82"
                   "b.json"),
            "\"/a/\xEF\xBF\xBD"
            "b.json\"");
}

TEST(StoragePermissions, Errors) {
  // The path does not exist, so the call fails while reading the file's metadata, before any mode
  // is changed.
  auto r = set_permissions_0600("/nonexistent-zentor/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to get metadata: ", 0), 0u);
}

}  // namespace
}  // namespace zentor::config
