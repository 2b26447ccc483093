// The engine the build ships beside the program, and the test-only engine switch:
// the shipped zentor-headless runs the shipped engine whatever ZENTOR_TEST_ENGINE
// says; only the test host honours it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "core/integrity.hpp"
#include "e2e/headless_process.hpp"
#include "e2e/headless_session.hpp"
#include "e2e/loopback.hpp"
#include "support/sandbox.hpp"
#include "support/test_engine.hpp"

namespace zentor::testing {
namespace {

using Json = nlohmann::json;

// The sing-box release that tools/engine-real/go.mod pins.
std::string pinned_release() {
  // A missing go.mod leaves the stream failed and the text empty, so the search finds nothing and
  // the caller gets an empty string, which the test reports through its own assertion. The capture
  // starts after the v and stops at the first white space, so "sing-box vX.Y.Z // note" gives
  // "X.Y.Z".
  std::ifstream in(source_dir() / "tools/engine-real/go.mod");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(github\.com/sagernet/sing-box v(\S+))"))) return {};
  return m[1];
}

// Asks the binary itself instead of a build flag. The exit status is not looked at: an engine that
// fails to run prints no marker, counts as the real one, and then fails the status check of the
// test below.
bool ships_standin() {
  auto version = run_process(bin_dir() / "sing-box", {"version"});
  return version.out.find("-zentor-standin") != std::string::npos;
}

TEST(ShippedEngine, IsThePinnedReleaseWithTheProgramsBuildTags) {
  if (ships_standin()) GTEST_SKIP() << "this build ships the stand-in engine (no Go)";
  auto release = pinned_release();
  ASSERT_FALSE(release.empty());
  auto version = run_process(bin_dir() / "sing-box", {"version"});
  ASSERT_EQ(version.status, 0) << version.err;
  auto lines = version.out_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "sing-box version " + release);
  // The first line is compared exactly above; the others go into a set, so their order and further
  // lines do not matter, but each expected line must match in full, including the order of the
  // tags.
  std::set<std::string> rest(lines.begin() + 1, lines.end());
  EXPECT_TRUE(rest.contains("Tags: with_utls,with_quic,with_clash_api,with_gvisor")) << version.out;
  EXPECT_TRUE(rest.contains("CGO: disabled")) << version.out;

  // The engine lies in the folder under two names. Both files must have the same digest, and that
  // digest must be the one compiled into the program, or the integrity check would refuse an
  // engine the build itself shipped.
  auto triple = bin_dir() / "sing-box-x86_64-unknown-linux-gnu";
  EXPECT_EQ(core::compute_file_hash(triple).value(), core::compute_file_hash(bin_dir() / "sing-box").value());
  EXPECT_EQ(core::compute_file_hash(triple).value(), std::string_view(core::BAKED_SINGBOX_SHA256));
}

// The executable names of the processes the headless program started.
std::set<std::string> child_programs(pid_t parent) {
  // Linux lists children per thread, under /proc/<pid>/task/<tid>/children, so a look at the main
  // thread alone would miss an engine started from another thread. With the error code passed in,
  // a parent that is already gone gives an empty set instead of an exception.
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", parent), ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      // A child may end between the listing and this read; its link then cannot be read and it is
      // left out.
      auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", child), ec);
      if (!ec) names.insert(exe.filename().string());
    }
  }
  return names;
}

// Adds nothing to SandboxTest; it gives the test below a suite name of its own.
class TestEngineSwitchTest : public SandboxTest {};

TEST_F(TestEngineSwitchTest, OnlyTheTestHostHonoursTheVariable) {
  struct Case {
    std::filesystem::path program;
    bool connects;  // else refused: the named file cannot pass the digest check
  };
  // Both programs get the same variable, naming a file that is not there. The one that ignores it
  // connects with the shipped engine, and the one that follows it is refused.
  const Case cases[] = {
      {bin_dir() / "zentor-headless", true},
      {test_host(), false},
  };
  // Shared by both cases; its port goes into the server entry that each session adds.
  FakeProxyServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program.filename().string());
    // A home of its own for each program.
    auto home = sandbox_.home() / c.program.filename();
    // Created before the session starts, because the program gets this path as its HOME and the
    // networksetup state file is to lie in it.
    std::filesystem::create_directories(home);
    HeadlessSession session({{"HOME", home.string()},
                             {"ZENTOR_TEST_ENGINE", (sandbox_.home() / "no-such-engine").string()},
                             {"ZENTOR_NETWORKSETUP_STATE", (home / "networksetup.json").string()}},
                            c.program);
    use_plain_engine_on_a_free_port(session);
    session.ok("add_server", {{"server",
                               {{"id", "srv"},
                                {"name", "Loopback"},
                                {"address", "127.0.0.1"},
                                {"port", server.port()},
                                {"protocol", "vless"},
                                {"uuid", "5f0c1a4e-3b0e-4d7e-9a55-0c1f4a6b2d10"},
                                {"tls", false},
                                {"status", "available"},
                                {"added_at", "2026-01-01T00:00:00Z"}}}});
    // Sent with call, not ok, because a refusal is the expected answer in one of the cases. The
    // serverId must match the id added just above.
    auto reply = session.call("connect", {{"serverId", "srv"}});
    if (c.connects) {
      EXPECT_TRUE(reply.contains("ok")) << reply.dump();
      // Read while the connection is up, before the disconnect below; the set holds what runs at
      // this moment, not what was started earlier.
      auto programs = child_programs(session.pid());
      EXPECT_TRUE(programs.contains("sing-box") || programs.contains("sing-box-x86_64-unknown-linux-gnu"))
          << "the shipped engine runs";
      session.ok("disconnect");
    } else {
      // A reply without "err" gives an empty string here, so an unexpected success fails the
      // comparison and prints the reply instead of throwing.
      EXPECT_TRUE(reply.value("err", std::string())
                      .starts_with("Failed to start sing-box: SHA256 integrity check failed for sing-box binary"))
          << reply.dump();
    }
    // A refused connect must not spoil the exit either: both programs end with status 0.
    EXPECT_EQ(session.finish(), 0);
  }
}

}  // namespace
}  // namespace zentor::testing
