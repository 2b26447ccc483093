/*
 * Checks the server list kept in servers.json through the functions that add, read, change and
 * delete records, each test working in a sandbox data directory. Tests judge an operation by its
 * result or error text, by what a later read returns, and by the file itself. A save puts a new
 * file in place, so an unchanged inode shows that nothing was written. Other writers are imitated
 * by touching the file directly, which checks that records held in memory never hide what is on
 * disk.
 */
#include "server/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "utils/log.hpp"

namespace zentor::server {
namespace {

// The defaults share one endpoint and carry no uuid or password. Two such records with different
// ids still count as duplicates, so tests that add several vary the address.
Server make(std::string id, std::string address = "example.com", std::uint16_t port = 443,
            std::string protocol = "vless") {
  Server s;
  s.id = std::move(id);
  s.name = "name";
  s.address = std::move(address);
  s.port = port;
  s.protocol = std::move(protocol);
  s.status = "available";
  s.added_at = "2026-01-01T00:00:00+00:00";
  return s;
}

// A file that cannot be opened gives an empty string, not a failure.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns 0 when the file cannot be examined. Comparing inodes catches a rewrite that leaves the
// same bytes, which comparing contents would miss.
ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

std::vector<std::string> ids(const std::vector<Server>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

class ServerStoreTest : public testing::SandboxTest {
 protected:
  std::filesystem::path file() const { return sandbox_.data_dir() / "servers.json"; }
  // The contents of the unreadable files the store has kept aside.
  std::vector<std::string> kept_aside() const {
    // Directory order is unspecified, so a comparison with a fixed list is dependable only for a
    // single kept file. One copy too many also fails such a comparison.
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox_.data_dir())) {
      if (entry.path().filename().string().starts_with("servers.json.corrupt-")) out.push_back(slurp(entry.path()));
    }
    return out;
  }
  // Goes round the store and truncates an existing file in place. The folder is created first
  // because the store may not have written anything yet.
  void write_file(const std::string& text) {
    std::filesystem::create_directories(sandbox_.data_dir());
    std::ofstream(file()) << text;
  }
  testing::TestApp app_;
};

// A candidate is refused when its id is taken, or when address, port, protocol, uuid and password
// all equal those of one stored record. The id is tested first, which decides the message when
// both apply. Comparison is exact: letter case counts, and an absent credential equals only
// another absent one.
TEST_F(ServerStoreTest, AddServerDuplicateRules) {
  Server stored = make("s1");
  stored.uuid = "u-1";
  Server no_creds = make("s2", "plain.example", 8388, "ss");
  struct Case {
    const char* what;
    Server candidate;
    std::string error;  // empty: added
  };
  // Takes the record by value and returns the edited copy, so that a case can be written as a
  // single expression.
  auto with = [](Server s, auto edit) {
    edit(s);
    return s;
  };
  const Case cases[] = {
      {"id taken, all else differs", with(make("s1", "other", 1, "ss"), [](Server&) {}),
       "Server with id s1 already exists"},
      {"id and endpoint both taken: the id message", with(make("s1"), [](Server& s) { s.uuid = "u-1"; }),
       "Server with id s1 already exists"},
      {"same endpoint and credentials, other name and subscription",
       with(make("n1"),
            [](Server& s) {
              s.uuid = "u-1";
              s.name = "else";
              s.subscription_id = "sub";
            }),
       "Server example.com:443 (vless) already exists"},
      {"both without uuid and password", make("n2", "plain.example", 8388, "ss"),
       "Server plain.example:8388 (ss) already exists"},
      {"uuid present against absent", with(make("n3", "plain.example", 8388, "ss"), [](Server& s) { s.uuid = "u"; }),
       ""},
      {"password present against absent",
       with(make("n4"),
            [](Server& s) {
              s.uuid = "u-1";
              s.password = "p";
            }),
       ""},
      {"other uuid", with(make("n5"), [](Server& s) { s.uuid = "u-2"; }), ""},
      {"address differs in letter case", with(make("n6", "Example.com"), [](Server& s) { s.uuid = "u-1"; }), ""},
      {"other port", with(make("n7", "example.com", 444), [](Server& s) { s.uuid = "u-1"; }), ""},
      {"other protocol", with(make("n8", "example.com", 443, "trojan"), [](Server& s) { s.uuid = "u-1"; }), ""},
      {"id differs only in case", with(make("S1", "x"), [](Server&) {}), ""},
  };
  for (const auto& c : cases) {
    // Each case starts again from two records. The store must notice that the file is gone; if it
    // went on using its kept records, adding s1 again would fail here.
    std::filesystem::remove(file());
    ASSERT_TRUE(add_server(app_, stored));
    ASSERT_TRUE(add_server(app_, no_creds));
    // Taken after both setup adds, so that only the candidate's add can change it.
    auto before = inode(file());
    auto r = add_server(app_, c.candidate);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(ids(*list_servers(app_)), (std::vector<std::string>{"s1", "s2", c.candidate.id})) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
      EXPECT_EQ(inode(file()), before) << c.what << ": file rewritten";
      EXPECT_EQ(list_servers(app_)->size(), 2u) << c.what;
    }
  }
}

// Reads treat a missing file as an empty list and must not create it; the first add does.
TEST_F(ServerStoreTest, MissingFileReadsEmptyAndIsNotCreated) {
  EXPECT_TRUE(list_servers(app_)->empty());
  EXPECT_EQ(get_server(app_, "x").error(), "Server x not found");
  EXPECT_TRUE(list_servers_by_subscription(app_, "sub")->empty());
  EXPECT_FALSE(std::filesystem::exists(file()));

  ASSERT_TRUE(add_server(app_, make("a")));
  auto text = slurp(file());
  // The 18 characters end inside the first record's indentation: 17 up to and including the line
  // break after the bracket, then one space. This pins the two-space layout without fixing the
  // record's own fields.
  EXPECT_EQ(text.substr(0, 18), "{\n  \"servers\": [\n ");
  EXPECT_EQ(text.back(), '}');
  // Only the owner may read or write the file, since records can hold passwords.
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(ids(*list_servers(app_)), std::vector<std::string>{"a"});
}

// Every lookup by an unknown id must fail before the save. Both inode and contents are compared,
// so neither a changed file nor an identical rewrite passes.
TEST_F(ServerStoreTest, NotFoundLeavesTheFileUntouched) {
  ASSERT_TRUE(add_server(app_, make("a")));
  auto before = inode(file());
  auto content = slurp(file());
  EXPECT_EQ(update_server(app_, make("zz")).error(), "Server zz not found");
  EXPECT_EQ(delete_server(app_, "zz").error(), "Server zz not found");
  EXPECT_EQ(mutate_server(app_, "zz", [](Server& s) { s.favorite = true; }).error(), "Server zz not found");
  EXPECT_EQ(get_server(app_, "zz").error(), "Server zz not found");
  EXPECT_EQ(inode(file()), before);
  EXPECT_EQ(slurp(file()), content);
}

// A record with port 0 (a hand-made add or edit) is refused like a link with
// port 0, and nothing is written.
TEST_F(ServerStoreTest, PortZeroIsRefusedOnAddAndUpdate) {
  ASSERT_TRUE(add_server(app_, make("a")));
  auto content = slurp(file());
  // The id and address are new here, so the port is the only ground for refusal.
  EXPECT_EQ(add_server(app_, make("b", "example.org", 0)).error(), "invalid port number");
  EXPECT_EQ(update_server(app_, make("a", "example.com", 0)).error(), "invalid port number");
  EXPECT_EQ(slurp(file()), content);
  // Port 1 is the lowest value accepted.
  EXPECT_TRUE(update_server(app_, make("a", "example.com", 1)));
}

TEST_F(ServerStoreTest, UpdateKeepsPlaceAndStoresWholeRecord) {
  // Each id doubles as the address, which keeps the three endpoints distinct.
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(add_server(app_, make(id, id)));
  Server b = make("b", "a");  // endpoint equal to a's: no duplicate test on update
  b.ping = 12;
  b.favorite = true;
  ASSERT_TRUE(update_server(app_, b));
  auto list = *list_servers(app_);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "b", "c"}));
  // Comparing whole records also covers ping and favorite, which were set only through the update.
  EXPECT_EQ(list[1], b);
}

// With a repeated id, get, mutate and update act on the first match alone, while delete removes
// every match. Of d, x, d, only the record at index 0 changes, and after the delete only x is
// left.
TEST_F(ServerStoreTest, HandEditedDuplicateIds) {
  Server first = make("d", "first");
  Server second = make("d", "second");
  // add_server would refuse the second d, so the document is written directly.
  ServerStore doc{{first, make("x", "x"), second}};
  std::filesystem::create_directories(sandbox_.data_dir());
  ASSERT_TRUE(config::write_json(file(), doc));

  EXPECT_EQ(get_server(app_, "d")->address, "first");
  ASSERT_TRUE(mutate_server(app_, "d", [](Server& s) { s.name = "changed"; }));
  auto list = *list_servers(app_);
  EXPECT_EQ(list[0].name, "changed");
  EXPECT_EQ(list[2].name, "name");
  ASSERT_TRUE(update_server(app_, make("d", "updated")));
  EXPECT_EQ(list_servers(app_)->at(0).address, "updated");
  EXPECT_EQ(list_servers(app_)->at(2).address, "second");
  ASSERT_TRUE(delete_server(app_, "d"));
  EXPECT_EQ(ids(*list_servers(app_)), std::vector<std::string>{"x"});
}

// Ping and URL test latency are separate results: recording one must leave the other alone. A good
// probe sets ping and makes the status available; a failed one clears ping and makes it
// unavailable.
TEST_F(ServerStoreTest, ProbeAndUrlTestChanges) {
  Server s = make("a");
  s.status = "unavailable";
  s.url_test_latency = 7;
  ASSERT_TRUE(add_server(app_, s));
  ASSERT_TRUE(mutate_server(app_, "a", [](Server& x) { set_probe_success(x, 42); }));
  auto got = *get_server(app_, "a");
  EXPECT_EQ(got.ping, 42u);
  EXPECT_EQ(got.status, "available");
  // Still the 7 set before the probe.
  EXPECT_EQ(got.url_test_latency, 7u);

  ASSERT_TRUE(mutate_server(app_, "a", [](Server& x) { set_url_test_latency(x, 99); }));
  got = *get_server(app_, "a");
  EXPECT_EQ(got.url_test_latency, 99u);
  EXPECT_EQ(got.ping, 42u);

  ASSERT_TRUE(mutate_server(app_, "a", set_probe_failure));
  got = *get_server(app_, "a");
  EXPECT_FALSE(got.ping.has_value());
  EXPECT_EQ(got.status, "unavailable");
  // The failed probe drops the ping of 42 but keeps the latency of 99.
  EXPECT_EQ(got.url_test_latency, 99u);
}

// Unlike deleting by an unknown id, a subscription that matches no record is a success and still
// saves the file.
TEST_F(ServerStoreTest, DeleteBySubscription) {
  // No file: the file is created holding an empty list.
  ASSERT_TRUE(delete_servers_by_subscription(app_, "sub"));
  ASSERT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(slurp(file()), "{\n  \"servers\": []\n}");

  Server a = make("a", "a");
  a.subscription_id = "sub";
  Server b = make("b", "b");  // from a single link
  Server c = make("c", "c");
  c.subscription_id = "other";
  Server d = make("d", "d");
  d.subscription_id = "sub";
  for (const auto& s : {a, b, c, d}) ASSERT_TRUE(add_server(app_, s));
  // Matches come back in file order. Record b has no subscription and so belongs to none.
  EXPECT_EQ(ids(*list_servers_by_subscription(app_, "sub")), (std::vector<std::string>{"a", "d"}));

  auto before = inode(file());
  ASSERT_TRUE(delete_servers_by_subscription(app_, "none"));
  EXPECT_NE(inode(file()), before) << "rewritten even when nothing was removed";
  ASSERT_TRUE(delete_servers_by_subscription(app_, "sub"));
  EXPECT_EQ(ids(*list_servers(app_)), (std::vector<std::string>{"b", "c"}));
}

// Every change reads and rewrites the whole list, so two overlapping changes to different records
// could lose one of them unless the store runs them one after another.
TEST_F(ServerStoreTest, ConcurrentMutationsAreAllKept) {
  constexpr int kServers = 40;
  for (int i = 0; i < kServers; ++i) ASSERT_TRUE(add_server(app_, make(std::to_string(i), std::to_string(i))));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes ids t, t + 4, t + 8 and so on, so no two threads share a record. Server 5
      // belongs to thread 1 and ends with ping 1005 and latency 2005.
      for (int i = t; i < kServers; i += 4) {
        auto id = std::to_string(i);
        EXPECT_TRUE(mutate_server(app_, id, [&](Server& s) { set_probe_success(s, 1000 + i); }));
        EXPECT_TRUE(mutate_server(app_, id, [&](Server& s) { s.url_test_latency = 2000 + i; }));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto list = *list_servers(app_);
  ASSERT_EQ(list.size(), static_cast<size_t>(kServers));
  // Index i is also id i, because the records were added in that order and changes keep their
  // place.
  for (int i = 0; i < kServers; ++i) {
    EXPECT_EQ(list[i].ping, static_cast<std::uint64_t>(1000 + i)) << i;
    EXPECT_EQ(list[i].url_test_latency, static_cast<std::uint64_t>(2000 + i)) << i;
  }
}

// Readers that find the file unread at once (the page's first list during the
// read ahead at start) share one read of it.
TEST_F(ServerStoreTest, ReadersArrivingTogetherReadTheFileOnce) {
  // A single change adds all 3000 records with one save. The long list makes the read slow enough
  // for the readers to overlap.
  ASSERT_TRUE(modify_servers(app_, [](ServerStore& store) -> std::expected<bool, std::string> {
    for (int i = 0; i < 3000; ++i) store.servers.push_back(make(fmt::format("s{}", i), fmt::format("h{}.example", i)));
    return true;
  }));
  const std::string text = slurp(file());
  // Removing and recreating the file makes the records kept from the save out of date, so the
  // readers have to go to disk.
  std::filesystem::remove(file());
  std::ofstream(file()) << text;  // the same records in a file the store has not read
  // Started after the setup, so that reads made by the first save are not counted.
  log::Capture capture;
  std::atomic<int> ready{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      // Each reader waits until all six have started, so that their calls arrive close together.
      ++ready;
      while (ready.load() < 6) std::this_thread::yield();
      auto listed = list_servers(app_);
      EXPECT_TRUE(listed && listed->size() == 3000u);
    });
  }
  for (auto& r : readers) r.join();
  int reads = 0;
  // The count rests on the log text: changing this message in the storage code would make it 0.
  for (const auto& r : capture.records()) reads += r.message.starts_with("[storage] read_json: ok") ? 1 : 0;
  EXPECT_EQ(reads, 1) << capture.text();
}

// The document is valid JSON, but its record lacks fields such as address and port, so it reads as
// an empty list. Reads and a failed delete leave it in place; only a change that really saves
// moves it aside, with its bytes unchanged.
TEST_F(ServerStoreTest, UnreadableDocumentIsKeptAsideBeforeAWrite) {
  const std::string broken = R"({"servers":[{"id":"old","password":"secret"}]})";
  write_file(broken);
  EXPECT_TRUE(list_servers(app_)->empty());
  EXPECT_EQ(delete_server(app_, "old").error(), "Server old not found");
  EXPECT_EQ(slurp(file()), broken);

  ASSERT_TRUE(add_server(app_, make("new")));
  EXPECT_EQ(ids(*list_servers(app_)), std::vector<std::string>{"new"});
  EXPECT_EQ(kept_aside(), std::vector<std::string>{broken});
}

TEST_F(ServerStoreTest, UnreadableFileFailsEveryOperation) {
  // A folder fails to read even for a user whom permission bits would not stop. This is a read
  // failure rather than bad contents, so the store reports it instead of taking the list as empty.
  std::filesystem::create_directories(file());  // a folder where the file should be
  auto r = list_servers(app_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read file: ")) << r.error();
  // Writing operations pass on the same error as the read, which shows that they stop before
  // saving.
  EXPECT_EQ(add_server(app_, make("a")).error(), r.error());
  EXPECT_EQ(delete_servers_by_subscription(app_, "s").error(), r.error());
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(ServerStoreTest, ThrowingChangeWritesNothingAndFreesTheLock) {
  ASSERT_TRUE(add_server(app_, make("a")));
  auto before = inode(file());
  // The name is changed before the throw, so a half-made change exists when the exception leaves
  // mutate_server.
  EXPECT_THROW(mutate_server(app_, "a",
                             [](Server& s) {
                               s.name = "half";
                               throw std::runtime_error("boom");
                             }),
               std::runtime_error);
  EXPECT_EQ(inode(file()), before);
  // This call would block if the exception had left the store locked.
  ASSERT_TRUE(mutate_server(app_, "a", [](Server& s) { s.favorite = !s.favorite; }));
  EXPECT_TRUE(get_server(app_, "a")->favorite);
  // The favorite change was saved from the kept records, so the old name shows that "half" was
  // dropped from memory as well as from disk.
  EXPECT_EQ(get_server(app_, "a")->name, "name");
}

// A change works on the kept records in place when nothing else holds them:
// what it does must still reach no reader before its write has succeeded.
TEST_F(ServerStoreTest, AChangeShowsOnlyOnceWritten) {
  ASSERT_TRUE(add_server(app_, make("a")));
  ASSERT_TRUE(add_server(app_, make("b", "example.org")));
  {
    auto held = servers_snapshot(app_);  // a reply being built from the records
    ASSERT_TRUE(held);
    // While held is alive the change must work on a copy, since the snapshot's owner may still be
    // reading.
    ASSERT_TRUE(mutate_server(app_, "a", [](Server& s) { s.name = "renamed"; }));
    EXPECT_EQ((*held)->servers[0].name, "name");
    EXPECT_EQ(get_server(app_, "a")->name, "renamed");
  }
  ASSERT_TRUE(list_servers(app_));  // the records kept again, held by no one
  // The callback edits a record and removes it before refusing. Both edits must be undone even
  // though no save ran.
  auto refused = modify_servers(app_, [](ServerStore& store) -> std::expected<bool, std::string> {
    store.servers[1].name = "half";
    store.servers.pop_back();
    return std::unexpected("refused");
  });
  EXPECT_EQ(refused.error(), "refused");
  auto listed = list_servers(app_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*listed)[1].name, "name");
  // This save writes the whole list. Had the refused edits survived in memory, b would be missing
  // here.
  ASSERT_TRUE(mutate_server(app_, "b", [](Server& s) { s.favorite = true; }));
  EXPECT_EQ(ids(*list_servers(app_)), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(get_server(app_, "b")->favorite);
  EXPECT_EQ(get_server(app_, "a")->name, "renamed");
}

// The file is written in pieces as its text is made: a text found not to be
// UTF-8 after some pieces were written must still leave the file, the kept
// records and the folder as they were.
TEST_F(ServerStoreTest, TextThatIsNotUtf8LateInTheFileWritesNothing) {
  ASSERT_TRUE(modify_servers(app_, [](ServerStore& store) -> std::expected<bool, std::string> {
    for (int i = 0; i < 800; ++i) store.servers.push_back(make(fmt::format("s{}", i), fmt::format("h{}.example", i)));
    return true;
  }));
  const std::string before = slurp(file());
  ASSERT_GT(before.size(), 512u * 1024) << "the text must span several pieces";
  // s799 is the last record, so the bad text is met only after earlier pieces have been written.
  Server bad = *get_server(app_, "s799");
  // The byte C3 opens a two-byte UTF-8 sequence, and the string ends before its second byte.
  bad.name = "cut \xC3";
  auto saved = update_server(app_, bad);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("UTF-8"), std::string::npos) << saved.error();
  EXPECT_EQ(slurp(file()), before);
  EXPECT_EQ(get_server(app_, "s799")->name, "name");
  // The pieces go to a temporary file beside the real one, which must be removed when the save
  // fails.
  for (const auto& entry : std::filesystem::directory_iterator(sandbox_.data_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".servers.json.tmp")) << entry.path();
  }
}

// The store keeps the records it read or wrote; an edit from outside the
// process must still be seen, even one that keeps the file's size or its
// modification time, and a change made afterwards starts from the edit.
TEST_F(ServerStoreTest, OutsideEditsAreSeen) {
  // Sets the file's modification time (so the cases do not depend on the
  // file system's timestamp granularity).
  auto set_mtime = [&](const std::filesystem::path& p, long sec, long nsec) {
    // UTIME_OMIT leaves the access time alone; only the second entry, the modification time, is
    // set.
    const timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  auto mtime = [&](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim;
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& edited)> edit;
  };
  const Case cases[] = {
      {"same size, in place, only the nanoseconds of the time differ",
       [&](const std::string& edited) {
         // Read before writing, because the write itself moves the time.
         const auto before = mtime(file());
         {
           // Opening for both input and output does not truncate or replace the file. The edited
           // text has the same length, so it covers the old one completely.
           std::ofstream out(file(), std::ios::in | std::ios::out);  // same inode
           out << edited;
         }
         // The remainder keeps nanoseconds in range: 999999999 becomes 0, which still differs from
         // the old time.
         set_mtime(file(), before.tv_sec, (before.tv_nsec + 1) % 1'000'000'000);
       }},
      {"same size and time, a new inode",
       [&](const std::string& edited) {
         const auto before = mtime(file());
         auto other = file().parent_path() / "edited.json";
         std::ofstream(other) << edited;
         // The time is set before the rename, which carries it along. Size and time then match the
         // old file and only the inode tells them apart.
         set_mtime(other, before.tv_sec, before.tv_nsec);
         std::filesystem::rename(other, file());
       }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file());
    ASSERT_TRUE(add_server(app_, make("aaaa")));
    // Makes sure the store holds the records before the outside edit.
    ASSERT_EQ(ids(*list_servers(app_)), std::vector<std::string>{"aaaa"}) << c.what;
    std::string text = slurp(file());
    const auto at = text.find("\"aaaa\"");
    ASSERT_NE(at, std::string::npos);
    // Six characters, the quotes included, replace six, so the size stays equal.
    text.replace(at, 6, "\"bbbb\"");
    c.edit(text);
    ASSERT_EQ(std::filesystem::file_size(file()), text.size());

    EXPECT_EQ(ids(*list_servers(app_)), std::vector<std::string>{"bbbb"}) << c.what;
    EXPECT_EQ(get_server(app_, "aaaa").error(), "Server aaaa not found") << c.what;
    ASSERT_TRUE(mutate_server(app_, "bbbb", [](Server& s) { s.favorite = true; })) << c.what;
    // A change built on the kept records instead of the edit would bring aaaa back.
    EXPECT_EQ(slurp(file()).find("aaaa"), std::string::npos) << c.what;
    EXPECT_TRUE(get_server(app_, "bbbb")->favorite) << c.what;
  }
}

// A file broken from outside after the store has read it: it reads as empty,
// as it always did, and the next write keeps it aside rather than losing it.
TEST_F(ServerStoreTest, FileBrokenAfterAReadIsNotServedFromMemoryNorLost) {
  ASSERT_TRUE(add_server(app_, make("a")));
  // Unlike a file that was bad from the start, the store now holds a good record that it must not
  // serve.
  ASSERT_EQ(list_servers(app_)->size(), 1u);
  const std::string broken = R"({"servers":[{"id":"a"}]})";
  std::filesystem::remove(file());
  write_file(broken);

  EXPECT_TRUE(list_servers(app_)->empty());
  EXPECT_EQ(get_server(app_, "a").error(), "Server a not found");
  // A change also starts from the file as it now is, so it cannot find the record still in memory.
  EXPECT_EQ(mutate_server(app_, "a", [](Server&) {}).error(), "Server a not found");
  EXPECT_EQ(slurp(file()), broken);
  ASSERT_TRUE(add_server(app_, make("b")));
  EXPECT_EQ(ids(*list_servers(app_)), std::vector<std::string>{"b"});
  EXPECT_EQ(kept_aside(), std::vector<std::string>{broken});
}

// A change starts from the file the store read; the save that follows skips
// parsing that file again only while it is untouched. Another writer that
// breaks it between the read and the save is still caught: its file is kept
// aside, not silently replaced. Here the file was written outside the process,
// so the store's own last save cannot vouch for it either.
TEST_F(ServerStoreTest, FileBrokenBetweenTheReadAndTheSaveIsKeptAside) {
  // The text stops after a colon, so it is not even valid JSON.
  const std::string broken = R"({"servers":[{"id":"x","secret":)";
  struct Case {
    const char* what;
    std::function<void()> break_file;
  };
  auto set_mtime = [&](const timespec& when) {
    const timespec times[2] = {{0, UTIME_OMIT}, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
  };
  const Case cases[] = {
      {"replaced by a rename",
       [&] {
         auto other = file().parent_path() / "other.json";
         std::ofstream(other) << broken;
         std::filesystem::rename(other, file());
       }},
      {"rewritten in place, same size, the time a nanosecond later",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat(file().c_str(), &st), 0);
         // Spaces pad the broken text to the old size. The two seeded records make the file longer
         // than the broken text, which the subtraction needs.
         std::string text = broken + std::string(static_cast<std::size_t>(st.st_size) - broken.size(), ' ');
         {
           std::ofstream out(file(), std::ios::in | std::ios::out);  // same inode
           out << text;
         }
         ASSERT_EQ(std::filesystem::file_size(file()), static_cast<std::uintmax_t>(st.st_size));
         set_mtime({st.st_mtim.tv_sec, (st.st_mtim.tv_nsec + 1) % 1'000'000'000});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the files kept aside by the previous case too, so that the count of one below holds.
    std::filesystem::remove_all(sandbox_.data_dir());
    {
      ServerStore seeded;
      seeded.servers = {make("a", "one.example.com"), make("b", "two.example.com")};
      write_file(json::pretty(to_json(seeded)));
    }
    ASSERT_EQ(ids(*list_servers(app_)), (std::vector<std::string>{"a", "b"}));

    auto changed = modify_servers(app_, [&](ServerStore& store) -> std::expected<bool, std::string> {
      c.break_file();  // another writer, after the read
      store.servers.pop_back();
      return true;
    });
    ASSERT_TRUE(changed) << changed.error();
    // The result comes from the records read before the break, less the one removed; the broken
    // file does not replace them.
    EXPECT_EQ(ids(*list_servers(app_)), std::vector<std::string>{"a"});
    const auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    // Only the start is compared, because the second case adds trailing spaces.
    EXPECT_TRUE(aside[0].starts_with(broken));
  }
}

// Ids are handled in the order given, up to the first unknown one. Changes made before it are
// saved although the call returns an error: for b, gone, a only b is marked.
TEST_F(ServerStoreTest, MutateServersWritesUpToTheFirstUnknownId) {
  struct Case {
    std::vector<std::string> ids;
    std::string error;                // empty: success
    // In file order, not request order: asking for b, a gives a, b.
    std::vector<std::string> marked;  // favourites afterwards
  };
  const Case cases[] = {
      {{"b", "a"}, "", {"a", "b"}},
      {{"b", "gone", "a"}, "Server gone not found", {"b"}},
      {{"gone", "a"}, "Server gone not found", {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file());
    ASSERT_TRUE(add_server(app_, make("a", "a.example")));
    ASSERT_TRUE(add_server(app_, make("b", "b.example")));
    std::vector<std::size_t> order;
    auto r = mutate_servers(app_, c.ids, [&](Server& s, std::size_t i) {
      s.favorite = true;
      order.push_back(i);
    });
    EXPECT_EQ(r ? "" : r.error(), c.error);
    std::vector<std::string> marked;
    const auto list = list_servers(app_).value();
    for (const auto& s : list) {
      if (s.favorite) marked.push_back(s.id);
    }
    EXPECT_EQ(marked, c.marked) << c.ids.size();
    // The callback receives the position in the id list, counting from 0 without gaps up to where
    // the call stopped.
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  }
}

}  // namespace
}  // namespace zentor::server
