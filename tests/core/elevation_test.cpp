// The privileged engine copy, with the prompt and xattr scripted.
#include "core/elevation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/integrity.hpp"
#include "support/fake_process.hpp"
#include "support/file_caps.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "utils/log.hpp"

namespace zentor::core {
namespace {

using zentor::testing::FakeRunner;

// Runs the elevation code against a sandboxed data folder. Commands go to runner_, which records
// them and returns scripted answers, so a test can check both what was asked for and what became
// of the copy on disk.
class ElevationTest : public zentor::testing::SandboxTest {
 protected:
  std::filesystem::path copy() const { return sandbox_.data_dir() / "sing-box-elevated"; }
  // Gives 0 when there is no copy. The 07777 mask keeps the set-id and sticky bits, so an exact
  // comparison with 0755 also rules those out.
  unsigned mode() const {
    struct stat st {};
    return ::stat(copy().c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Reduces each recorded command to its file name, in call order, so the tests don't depend on
  // where the tools are installed.
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& c : runner_.outputs()) out.push_back(std::filesystem::path(c.program).filename());
    return out;
  }
  // The prompt answers with the exit status and error output given.
  void prompt_answers(int code, std::string err) {
    // The answer is captured by value because the handler runs later, after this function's
    // parameters are gone. Programs other than osascript succeed with no output.
    runner_.on_output([code, err](const process::Command& c) {
      if (std::filesystem::path(c.program).filename() == "osascript") {
        return process::Output{"", err, code, std::nullopt};
      }
      return process::Output{"", "", 0, std::nullopt};
    });
  }

  FakeRunner runner_;
  zentor::testing::TestApp app_;
};

TEST(ElevationScript, PathReachesTheShellAsOneQuotedWord) {
  // The path is quoted twice. For the shell it goes in single quotes, and an inner quote becomes
  // '\'' there. For the AppleScript string around it, each backslash is then doubled and each
  // double quote gets a backslash, so that same quote ends up as '\\'' and "x" as \"x\".
  const std::string q = "'/d/it'\\\\''s \\\"x\\\" \\\\/sing-box-elevated'";
  EXPECT_EQ(elevation_script("/d/it's \"x\" \\/sing-box-elevated", 1000),
            "do shell script \"test ! -L " + q + " && chown 0:1000 " + q + " && chmod 0750 " + q +
                " && setcap cap_net_admin+ep " + q + "\" with administrator privileges");
}

TEST_F(ElevationTest, EngineIsFoundBesideTheExecutableUnderTheProcessorName) {
  // The shipped lookup, without the tests' stand-in engine.
  auto engine = test_engine();
  // The override is process-wide, so it is put back right after the lookup and before any
  // assertion can leave the test early.
  use_test_engine(std::nullopt);
  auto found = get_singbox_path(app_);
  use_test_engine(engine);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "sing-box-x86_64-unknown-linux-gnu");
  EXPECT_EQ(get_singbox_path(app_), engine) << "a test engine comes first";
  EXPECT_EQ(get_elevated_binary_path(app_), copy());
}

TEST_F(ElevationTest, CancelledPromptDeletesTheFreshCopy) {
  prompt_answers(1, "0:120: execution error: User canceled. (-128)\n");
  EXPECT_EQ(check_tun_capability(app_).value(), false) << "no copy is no, not an error";
  // With no copy present, ensure makes one, clears its extended attributes with xattr and then
  // asks through osascript. A refusal removes the copy again, so nothing half-prepared is left for
  // the next call to find.
  auto ensured = ensure_tun_capability(app_, runner_);
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(),
            "Failed to elevate privileges: 0:120: execution error: User canceled. (-128). TUN mode requires admin "
            "authentication.");
  EXPECT_EQ(programs(), (std::vector<std::string>{"xattr", "osascript"}));
  EXPECT_EQ(runner_.outputs()[0].args, (std::vector<std::string>{"-cr", copy().string()}));
  // The script is built for the real group id of the calling process, which is the group that gets
  // to run the raised copy.
  EXPECT_EQ(runner_.outputs()[1].args, (std::vector<std::string>{"-e", elevation_script(copy(), ::getgid())}));
  EXPECT_FALSE(std::filesystem::exists(copy()));
  EXPECT_EQ(std::filesystem::status(sandbox_.data_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all)
      << "no other user reaches the copy";
}

TEST_F(ElevationTest, PromptThatLeavesTheCopyUnraisedIsNotSuccess) {
  // The scripted prompt reports success without changing anything. Ensure has to look at the copy
  // again afterwards instead of relying on the exit status. Unlike after a refusal, the copy is
  // still there, with its plain 0755 mode.
  prompt_answers(0, "");
  auto ensured = ensure_tun_capability(app_, runner_);
  ASSERT_FALSE(ensured);
  EXPECT_TRUE(ensured.error().starts_with("Failed to elevate privileges: ")) << ensured.error();
  EXPECT_EQ(mode(), 0755u) << "the user-owned copy after copying";
  EXPECT_EQ(check_tun_capability(app_).value(), false);
}

TEST_F(ElevationTest, TamperedCopyOfTheSameSizeIsDeletedThenReplaced) {
  prompt_answers(1, "denied");
  // This refused call leaves the data folder in place but no copy in it. The copy_file below needs
  // both: it fails on a missing folder and on an existing target.
  ASSERT_FALSE(ensure_tun_capability(app_, runner_));
  // Put a same-size copy with other content in place.
  auto engine = get_singbox_path(app_).value();
  std::filesystem::copy_file(engine, copy());
  {
    std::fstream f(copy(), std::ios::in | std::ios::out | std::ios::binary);
    // Overwriting one byte in the middle keeps the length, so a size comparison can't notice the
    // change and only the digest can.
    f.seekp(100);
    f.put('\x7f');
  }
  log::Capture capture;
  // The call that finds the mismatch deletes the copy and returns the integrity error. It does not
  // go on to make a new one; that is left to the next call.
  auto ensured = ensure_tun_capability(app_, runner_);
  ASSERT_FALSE(ensured);
  EXPECT_TRUE(ensured.error().starts_with("integrity check failed: expected=")) << ensured.error();
  EXPECT_TRUE(capture.contains("failed integrity check: integrity check failed: expected="));
  EXPECT_FALSE(std::filesystem::exists(copy()));

  // The two further commands are xattr and osascript. The xattr run is the sign of a fresh copy,
  // since a copy that is kept goes straight to the prompt.
  auto before = runner_.outputs().size();
  ASSERT_FALSE(ensure_tun_capability(app_, runner_));
  EXPECT_EQ(runner_.outputs().size(), before + 2) << "copied afresh and prompted again";
}

// The copy in its ready form, made with the system's tools: root, the user's
// group, 0750, cap_net_admin.
void make_ready_copy(const std::filesystem::path& engine, const std::filesystem::path& copy, gid_t gid,
                     const std::string& caps = "cap_net_admin+ep") {
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::copy_file(engine, copy, std::filesystem::copy_options::overwrite_existing);
  // The order matters: on Linux a change of owner drops file capabilities and can drop set-id
  // bits, so ownership comes first and the capabilities last.
  ASSERT_EQ(::chown(copy.c_str(), 0, gid), 0);
  ASSERT_EQ(::chmod(copy.c_str(), 0750), 0);
  ASSERT_TRUE(zentor::testing::set_file_capabilities(copy, caps));
}

TEST_F(ElevationTest, ReadyCopyNeedsNoPromptAndIsCapable) {
  // Only root can give a file to root and set capabilities on it, so without root or the tools the
  // test is skipped, not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a root-owned copy";
  if (!zentor::testing::have_capability_tools()) GTEST_SKIP() << "needs setcap and getcap (libcap2-bin)";
  make_ready_copy(get_singbox_path(app_).value(), copy(), ::getgid());
  EXPECT_EQ(check_tun_capability(app_).value(), true);
  EXPECT_TRUE(ensure_tun_capability(app_, runner_));
  EXPECT_TRUE(runner_.outputs().empty()) << "no xattr, no prompt";
}

// Copies that are not in the ready form: never counted as capable, and ensure
// asks the prompt again, on a fresh regular copy where the old one cannot be
// trusted at all.
TEST_F(ElevationTest, CopiesNotInTheReadyFormAreRaisedAgain) {
  // One unready copy. The make function builds it at the copy's path after the leftovers of the
  // previous case are cleared, and needs_root marks those that an ordinary user can't build.
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const std::filesystem::path& engine, const std::filesystem::path& copy)> make;
    bool replaced;  // copied afresh before the prompt
  };
  // Lies outside the data folder, so the link case has a target that replacing the copy must not
  // reach.
  const auto elsewhere = sandbox_.home() / "elsewhere" / "sing-box";
  const std::vector<Case> cases = {
      {"set-user-id root copy left from before", true,
       [](const auto& engine, const auto& copy) {
         std::filesystem::create_directories(copy.parent_path());
         std::filesystem::copy_file(engine, copy);
         // Ownership is set before the mode because changing the owner can clear the set-user-id
         // bit again.
         ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
         ASSERT_EQ(::chmod(copy.c_str(), 04755), 0);
       },
       true},
      {"set-user-id copy of the user", false,
       [](const auto& engine, const auto& copy) {
         std::filesystem::create_directories(copy.parent_path());
         std::filesystem::copy_file(engine, copy);
         ASSERT_EQ(::chmod(copy.c_str(), 04755), 0);
       },
       true},
      {"symbolic link to a ready copy", true,
       [&](const auto& engine, const auto& copy) {
         make_ready_copy(engine, elsewhere, ::getgid());
         std::filesystem::create_symlink(elsewhere, copy);
       },
       true},
      {"wrong group", true, [](const auto& engine, const auto& copy) { make_ready_copy(engine, copy, ::getgid() + 1); },
       false},
      {"capabilities beyond cap_net_admin", true,
       [](const auto& engine, const auto& copy) {
         // One capability too many makes the copy unready. It is still a regular, root-owned file
         // with the right content, so it goes to the prompt as it is, like the wrong-group case.
         make_ready_copy(engine, copy, ::getgid(), "cap_net_admin,cap_sys_admin+ep");
       },
       false},
  };
  const bool root = ::geteuid() == 0 && zentor::testing::have_capability_tools();
  const auto engine = get_singbox_path(app_).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips just this case, so the one that needs no privileges still runs for an ordinary user.
    if (c.needs_root && !root) continue;
    // Removing a symbolic link removes the link and not its target, so the target's folder is
    // cleared separately. After that, elsewhere exists only in the case that creates it.
    std::filesystem::remove(copy());
    std::filesystem::remove_all(elsewhere.parent_path());
    c.make(engine, copy());

    EXPECT_EQ(check_tun_capability(app_).value(), false);
    // What the prompt is given: the copy as it is when the prompt runs.
    struct stat seen {};
    // The handler captures this round's locals by reference and is replaced in each round before
    // ensure runs.
    runner_.on_output([&](const process::Command& cmd) {
      if (std::filesystem::path(cmd.program).filename() == "osascript") {
        // lstat doesn't follow links, so a link still in place at prompt time would show up as one
        // and fail the regular-file check below.
        EXPECT_EQ(::lstat(copy().c_str(), &seen), 0);
        return process::Output{"", "denied", 1, std::nullopt};
      }
      return process::Output{"", "", 0, std::nullopt};
    });
    // The runner keeps the commands of all rounds, so this count marks where the current case
    // begins.
    auto before = runner_.outputs().size();
    auto ensured = ensure_tun_capability(app_, runner_);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), "Failed to elevate privileges: denied. TUN mode requires admin authentication.");
    std::vector<std::string> want{"osascript"};
    // A replaced copy has xattr run on it before the prompt; a kept one leads to the prompt alone.
    if (c.replaced) want.insert(want.begin(), "xattr");
    auto all = programs();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), want);
    EXPECT_EQ(runner_.outputs().back().args, (std::vector<std::string>{"-e", elevation_script(copy(), ::getgid())}));
    EXPECT_TRUE(S_ISREG(seen.st_mode));
    if (c.replaced) {
      EXPECT_EQ(seen.st_mode & 07777, 0755u) << "a fresh copy, no set-id bit";
    }
    EXPECT_FALSE(std::filesystem::exists(copy())) << "a refused prompt deletes the copy";
    if (std::filesystem::exists(elsewhere)) {
      // The capabilities are set as cap_net_admin+ep but read back in getcap's notation, with an
      // equals sign.
      EXPECT_EQ(zentor::testing::file_capabilities(elsewhere), "cap_net_admin=ep") << "a link's target is left alone";
    }
  }
}

}  // namespace
}  // namespace zentor::core
