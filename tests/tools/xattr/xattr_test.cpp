// The xattr stand-in on files carrying user extended attributes.
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "tools/tool_runner.hpp"

namespace zentor::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> attribute_names(const fs::path& p) {
  std::vector<char> buf(4096);
  ssize_t n = ::llistxattr(p.c_str(), buf.data(), buf.size());
  std::vector<std::string> names;
  // The buffer holds names that each end in a zero byte, and the + 1 steps over it. For "user.a"
  // and "user.b" n is 14 and i goes 0, 7, 14. A result of -1 or 0 gives an empty list.
  for (ssize_t i = 0; i < n;) {
    std::string name(buf.data() + i);
    i += static_cast<ssize_t>(name.size()) + 1;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class XattrTest : public SandboxTest {
 protected:
  void SetUp() override {
    probe_ = sandbox_.home() / "probe";
    write_text(probe_, "x");
    if (::setxattr(probe_.c_str(), "user.probe", "1", 1, 0) != 0) {
      GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
    }
  }

  // A file with a quarantine mark and one more user attribute.
  fs::path marked(const fs::path& p) {
    fs::create_directories(p.parent_path());
    write_text(p, "data");
    // The length 9 counts the characters of "0081;0;x;" without the closing zero byte. EXPECT is
    // used because ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(::setxattr(p.c_str(), "user.com.apple.quarantine", "0081;0;x;", 9, 0), 0);
    EXPECT_EQ(::setxattr(p.c_str(), "user.note", "n", 1, 0), 0);
    return p;
  }

  // Keeps the user.probe attribute set in SetUp, which UsageErrors later looks for.
  fs::path probe_;
};

TEST_F(XattrTest, ListsAndClearsTheUserAttributesOfAFile) {
  fs::path file = marked(sandbox_.home() / "copy" / "sing-box-elevated");
  // Linux lets only a privileged process set trusted attributes, so this may fail. Where it works,
  // the attribute must be missing from the listing and survive the clear.
  bool privileged = ::setxattr(file.c_str(), "trusted.keep", "k", 1, 0) == 0;

  auto listed = run_tool("xattr", {file.string()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(sorted_lines(listed.out), (std::vector<std::string>{"com.apple.quarantine", "note"}));

  auto cleared = run_tool("xattr", {"-c", file.string()});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_EQ(cleared.out + cleared.err, "");
  EXPECT_EQ(attribute_names(file), privileged ? std::vector<std::string>{"trusted.keep"} : std::vector<std::string>{});
  // Clearing a file that has nothing left to clear still succeeds.
  EXPECT_EQ(run_tool("xattr", {"-c", file.string()}).status, 0);
}

TEST_F(XattrTest, RecursiveClearWalksTheTreeButNotThroughSymbolicLinks) {
  fs::path top = sandbox_.home() / "tree";
  fs::path a = marked(top / "a");
  fs::path b = marked(top / "sub" / "deeper" / "b");
  fs::path outside = marked(sandbox_.home() / "outside" / "c");
  // The top directory gets an attribute of its own, because a recursive run must cover the
  // starting point as well as what lies below it.
  ASSERT_EQ(::setxattr(top.c_str(), "user.dir", "d", 1, 0), 0);
  fs::create_directory_symlink(outside.parent_path(), top / "link-dir");
  fs::create_symlink(outside, top / "link-file");

  // With -r each line starts with the path, as in "<path>: note"; the plain listing of one file
  // has the bare name.
  auto listed = run_tool("xattr", {"-r", top.string()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(sorted_lines(listed.out), (std::vector<std::string>{
                                          a.string() + ": com.apple.quarantine",
                                          a.string() + ": note",
                                          b.string() + ": com.apple.quarantine",
                                          b.string() + ": note",
                                          top.string() + ": dir",
                                      }));

  // Both orders of the joined flags must work. The first pass clears top, a and b; before the
  // second only a is marked again, so that pass has just a to clear.
  for (const char* flags : {"-cr", "-rc"}) {
    marked(a);
    auto r = run_tool("xattr", {flags, top.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    for (const auto& p : {top, a, b}) EXPECT_EQ(attribute_names(p), std::vector<std::string>{}) << p;
    EXPECT_EQ(attribute_names(outside), (std::vector<std::string>{"user.com.apple.quarantine", "user.note"}));
  }
}

TEST_F(XattrTest, MissingPathIsReportedWhileTheOthersAreStillCleared) {
  fs::path file = marked(sandbox_.home() / "f");
  fs::path missing = sandbox_.home() / "missing";
  fs::path record = sandbox_.home() / "runs.jsonl";
  // The missing path comes first, so a tool that stopped at its first error would leave the second
  // file marked.
  auto r = run_tool("xattr", {"-c", missing.string(), file.string()}, {{"ZENTOR_XATTR_RECORD", record.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "xattr: No such file: " + missing.string() + "\n");
  EXPECT_EQ(attribute_names(file), std::vector<std::string>{});
  EXPECT_EQ(recorded_runs(record), (std::vector<std::vector<std::string>>{{"-c", missing.string(), file.string()}}));
}

TEST_F(XattrTest, UsageErrors) {
  const std::string usage = "usage: xattr [-c] [-r] file [file ...]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A joined group is checked letter by letter: "-cx" is refused for its x although c is known.
  // Usage errors end with 2, a missing file with 1.
  const std::vector<Case> cases = {
      {{}, usage},
      {{"-cr"}, usage},
      {{"-d", "name", probe_.string()}, "xattr: illegal option -- d\n" + usage},
      {{"-cx", probe_.string()}, "xattr: illegal option -- x\n" + usage},
  };
  for (const auto& c : cases) {
    auto r = run_tool("xattr", c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
  }
  // The refused "-cx" call named this file, so its attribute shows that nothing was cleared before
  // the bad letter was found.
  EXPECT_EQ(attribute_names(probe_), std::vector<std::string>{"user.probe"});
}

}  // namespace
}  // namespace zentor::testing
