// The privileged engine copy, with the prompt and xattr scripted.
#include "core/elevation.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/integrity.hpp"
#include "support/fake_process.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "utils/log.hpp"

namespace zentor::core {
namespace {

using zentor::testing::FakeRunner;

class ElevationTest : public zentor::testing::SandboxTest {
 protected:
  std::filesystem::path copy() const { return sandbox_.data_dir() / "sing-box-elevated"; }
  unsigned mode() const {
    struct stat st{};
    return ::stat(copy().c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& c : runner_.outputs()) out.push_back(std::filesystem::path(c.program).filename());
    return out;
  }
  // The prompt answers with the exit status and error output given.
  void prompt_answers(int code, std::string err) {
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
  EXPECT_EQ(elevation_script("/d/it's \"x\" \\/sing-box-elevated"),
            "do shell script \"test ! -L '/d/it'\\\\''s \\\"x\\\" \\\\/sing-box-elevated' && chown 0:0 "
            "'/d/it'\\\\''s \\\"x\\\" \\\\/sing-box-elevated' && chmod 4755 '/d/it'\\\\''s \\\"x\\\" "
            "\\\\/sing-box-elevated'\" with administrator privileges");
}

TEST_F(ElevationTest, EngineIsFoundBesideTheExecutableUnderTheProcessorName) {
  // The shipped lookup, without the tests' stand-in engine.
  auto engine = test_engine();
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
  auto ensured = ensure_tun_capability(app_);
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(),
            "Failed to elevate privileges: 0:120: execution error: User canceled. (-128). TUN mode requires admin "
            "authentication.");
  EXPECT_EQ(programs(), (std::vector<std::string>{"xattr", "osascript"}));
  EXPECT_EQ(runner_.outputs()[0].args, (std::vector<std::string>{"-cr", copy().string()}));
  EXPECT_EQ(runner_.outputs()[1].args, (std::vector<std::string>{"-e", elevation_script(copy())}));
  EXPECT_FALSE(std::filesystem::exists(copy()));
  EXPECT_EQ(std::filesystem::status(sandbox_.data_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all) << "no other user reaches the copy";
}

TEST_F(ElevationTest, PromptThatLeavesTheCopyUnraisedIsNotSuccess) {
  prompt_answers(0, "");
  auto ensured = ensure_tun_capability(app_);
  ASSERT_FALSE(ensured);
  EXPECT_TRUE(ensured.error().starts_with("Failed to elevate privileges: ")) << ensured.error();
  EXPECT_EQ(mode(), 0755u) << "the user-owned copy after copying";
  EXPECT_EQ(check_tun_capability(app_).value(), false);
}

TEST_F(ElevationTest, TamperedCopyOfTheSameSizeIsDeletedThenReplaced) {
  prompt_answers(1, "denied");
  ASSERT_FALSE(ensure_tun_capability(app_));
  // Put a same-size copy with other content in place.
  auto engine = get_singbox_path(app_).value();
  std::filesystem::copy_file(engine, copy());
  {
    std::fstream f(copy(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  log::Capture capture;
  auto ensured = ensure_tun_capability(app_);
  ASSERT_FALSE(ensured);
  EXPECT_TRUE(ensured.error().starts_with("integrity check failed: expected=")) << ensured.error();
  EXPECT_TRUE(capture.contains("failed integrity check: integrity check failed: expected="));
  EXPECT_FALSE(std::filesystem::exists(copy()));

  auto before = runner_.outputs().size();
  ASSERT_FALSE(ensure_tun_capability(app_));
  EXPECT_EQ(runner_.outputs().size(), before + 2) << "copied afresh and prompted again";
}

TEST_F(ElevationTest, SetUserIdCopyNeedsNoPromptAndIsCapable) {
  prompt_answers(1, "denied");
  ASSERT_FALSE(ensure_tun_capability(app_));
  auto engine = get_singbox_path(app_).value();
  std::filesystem::create_directories(copy().parent_path());
  std::filesystem::copy_file(engine, copy());
  ASSERT_EQ(::chmod(copy().c_str(), 04755), 0);
  auto before = runner_.outputs().size();
  EXPECT_TRUE(ensure_tun_capability(app_));
  EXPECT_EQ(runner_.outputs().size(), before) << "no xattr, no prompt";
  EXPECT_EQ(check_tun_capability(app_).value(), true);
}

}  // namespace
}  // namespace zentor::core
