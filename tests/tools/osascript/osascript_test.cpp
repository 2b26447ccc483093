// The osascript stand-in: the one administrator request it runs, and everything
// it refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/file_caps.hpp"
#include "support/sandbox.hpp"
#include "tools/tool_runner.hpp"

namespace zentor::testing {
namespace {

namespace fs = std::filesystem;

// The path as one literal shell word: single quotes, an inner quote as '\''.
std::string shell_quote(const std::string& path) {
  // Inside single quotes the shell takes every character literally, so the quote itself is the one
  // character that needs care.
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new part: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The shell command written into an AppleScript do-shell-script request.
std::string admin_script(const std::string& command) {
  // This is the outer of two quoting layers and is applied after shell_quote. A backslash that the
  // shell quoting added is doubled here, so '\'' is written as '\\'' in the script and comes back
  // as '\'' when the literal is read.
  std::string literal;
  for (char c : command) {
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  return "do shell script \"" + literal + "\" with administrator privileges";
}

// The && chain stops at the first failing step, so a symbolic link ends it before anything
// changes. setcap comes last because a change of owner clears a file's capabilities on Linux. The
// same quoted word is used for all four steps, as the tool accepts one path per request.
std::string elevate_command(const std::string& path, gid_t gid = ::getgid()) {
  std::string q = shell_quote(path);
  return fmt::format("test ! -L {0} && chown 0:{1} {0} && chmod 0750 {0} && setcap cap_net_admin+ep {0}", q, gid);
}

// A request is built by elevate_command, wrapped by admin_script and passed after -e. The mode of
// the copy then tells what happened: 0755 means untouched, 0750 means carried out.
class OsascriptTest : public SandboxTest {
 protected:
  // A user-owned 0755 copy in a folder whose name needs quoting.
  fs::path make_copy(const std::string& folder = "data it's \"odd\" \\ $(id) `x`") {
    // The default name holds both kinds of quote, a backslash, $(...) and backticks, so a mistake
    // in either quoting layer would change the path or run a command. The file name below is fixed
    // because the tool accepts no other.
    fs::path dir = sandbox_.home() / folder;
    fs::create_directories(dir);
    fs::path copy = dir / "sing-box-elevated";
    write_text(copy, "#!/bin/sh\n");
    // Set explicitly so that the starting mode does not depend on the umask.
    fs::permissions(copy, fs::perms(0755));
    return copy;
  }

  // lstat looks at a link itself, not at its target. The mask drops the file type but keeps the
  // set-id and sticky bits, so a leftover 04000 would show in a comparison with 0750.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

TEST_F(OsascriptTest, AcceptedRequestPreparesTheCopyWhateverItsPathHolds) {
  fs::path copy = make_copy();
  const std::string q = shell_quote(copy.string());
  // The request names the process's own group, so the group check below expects the same value
  // with and without root.
  const gid_t gid = ::getgid();
  const bool root = ::getuid() == 0;
  // Every accepted spelling of the same request.
  const std::vector<std::string> commands = {
      elevate_command(copy.string()),
      fmt::format("[ ! -L {0} ] && chown 0:{1} {0} && chmod 0750 {0} && setcap cap_net_admin+ep {0}", q, gid),
      fmt::format("chown 0:{1} {0} && chmod 0750 {0} && setcap cap_net_admin+ep {0}", q, gid),
      fmt::format("test ! -h {0} && /usr/sbin/chown -h 0:{1} {0} && /bin/chmod 0750 {0} && /sbin/setcap "
                  "cap_net_admin+ep {0}",
                  q, gid),
  };
  // One copy serves all spellings, so its mode is set again each round. Otherwise the second
  // request would find 0750 already in place and prove nothing.
  for (const auto& command : commands) {
    // A set-user-id copy loses the bit.
    fs::permissions(copy, fs::perms(04755));
    // Root runs it directly; anyone else takes the no-prompt hook, which leaves
    // the owner and the capabilities alone.
    auto r = run_tool("osascript", {"-e", admin_script(command)}, {{"ZENTOR_OSASCRIPT_AS_USER", "1"}});
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(mode_of(copy), 0750u) << command;
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // The owner changes to 0 only when the test runs as root; the no-prompt hook leaves it as it
    // was.
    EXPECT_EQ(st.st_uid, root ? 0u : ::getuid());
    EXPECT_EQ(st.st_gid, gid);
    // Setting capabilities needs root, and reading them back needs the tools. The request says
    // +ep, while the reading shows the resulting set as =ep.
    if (root && have_capability_tools()) {
      EXPECT_EQ(file_capabilities(copy), "cap_net_admin=ep") << command;
    }
  }
}

TEST_F(OsascriptTest, RefusesEverythingButTheOneRequest) {
  // A folder name without special characters keeps each case below wrong in the intended way
  // alone.
  fs::path copy = make_copy("plain");
  const std::string p = copy.string();
  const std::string q = shell_quote(p);
  // A real second file for the requests that name two paths, with the same starting mode as the
  // copy so that any change to it shows.
  fs::path other = sandbox_.home() / "plain" / "other";
  write_text(other, "x");
  fs::permissions(other, fs::perms(0755));
  const std::string good = elevate_command(p);

  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::string usage = "usage: osascript -e script";
  const std::string not_do_shell = "only do shell script \"...\" with administrator privileges is supported";
  const std::string shape = "only chown 0:GID, chmod 0750 and setcap cap_net_admin+ep of one quoted path are supported";
  // Appended to the chown and chmod variants so that the missing setcap step is not what gets them
  // refused.
  const std::string caps = " && setcap cap_net_admin+ep " + q;
  const std::string wrong_path = "the path must be absolute and end in /sing-box-elevated";
  // Wraps the command correctly, so these cases get past the AppleScript checks and are refused
  // for the shell command inside.
  auto script = [](const std::string& command) { return std::vector<std::string>{"-e", admin_script(command)}; };
  // The cases run from the outside in: argument list, AppleScript form, string literal, shell
  // command, then path. The reason depends on where reading stops: "; id" directly after the
  // closing quote is text next to a quoted word, while " ; id" is an unsupported character. The
  // group 4294967295 is the 32-bit form of -1, which chown takes as "leave unchanged", so it is no
  // real group.
  const std::vector<Case> cases = {
      {{}, usage},
      {{"-e"}, usage},
      {{"-e", admin_script(good), "extra"}, usage},
      {{"-l", "JavaScript", "-e", admin_script(good)}, usage},
      {{"-s", admin_script(good)}, usage},
      {{"-e", "display dialog \"hello\""}, not_do_shell},
      {{"-e", "do shell script \"" + good + "\""}, not_do_shell},
      {{"-e", admin_script(good) + " "}, not_do_shell},
      {{"-e", admin_script(good) + "\ndo shell script \"id\""}, not_do_shell},
      {{"-e", "do shell script \"chown 0:0 " + q + "\\n\" with administrator privileges"},
       "unsupported escape in the string literal"},
      {{"-e", "do shell script \"chown 0:0 " + q}, "unterminated string literal"},
      {script("id"), shape},
      {script(good + "; id"), "unquoted text next to a quoted word in the shell command"},
      {script(good + " ; id"), "unsupported character in the shell command"},
      {script(good + " && id"), shape},
      {script(good + " && chmod 0750 " + q), shape},
      {script(fmt::format("chown 0:1 {0} || chmod 0750 {0}", q) + caps), "unsupported character in the shell command"},
      {script(fmt::format("chmod 0750 {0} && chown 0:1 {0}", q) + caps), shape},
      {script(fmt::format("chown 0:1 {0} && chmod 0777 {0}", q) + caps), shape},
      {script(fmt::format("chown 0:1 {0} && chmod 4755 {0}", q) + caps), shape},
      {script(fmt::format("chown 0:1 {0} && chmod 4755 {0}", q)), shape},
      {script(fmt::format("chown 0:1 {0} && chmod 0750 {0}", q)), shape},
      {script(fmt::format("chown 0:1 {0} && chmod 0750 {0} && setcap cap_sys_admin+ep {0}", q)), shape},
      {script(fmt::format("chown 0:1 {0} && chmod 0750 {0} && setcap cap_net_admin,cap_sys_admin+ep {0}", q)),
       "unsupported character in the shell command"},
      {script(fmt::format("setcap cap_net_admin+ep {0} && chown 0:1 {0} && chmod 0750 {0}", q)), shape},
      {script(fmt::format("chown 1000:1000 {0} && chmod 0750 {0}", q) + caps), shape},
      {script(fmt::format("chown 0:0:0 {0} && chmod 0750 {0}", q) + caps), shape},
      {script(fmt::format("chown 0: {0} && chmod 0750 {0}", q) + caps), shape},
      {script(fmt::format("chown 0:4294967295 {0} && chmod 0750 {0}", q) + caps), shape},
      {script(fmt::format("chown 0:users {0} && chmod 0750 {0}", q) + caps), shape},
      {script(fmt::format("chown -R 0:1 {0} && chmod 0750 {0}", q) + caps), shape},
      {script(fmt::format("chown 0:1 {0} && chmod 0750 {1}", q, shell_quote(other.string())) + caps), shape},
      {script(fmt::format("test ! -L {1} && chown 0:1 {0} && chmod 0750 {0}", q, shell_quote(other.string())) + caps),
       shape},
      {script(fmt::format("chown 0:1 {0} && chmod 0750 {0} && setcap cap_net_admin+ep {0}", p)), shape},
      {script(fmt::format("chown 0:1 \"{0}\" && chmod 0750 \"{0}\"", p)), "unsupported character in the shell command"},
      {script(fmt::format("chown 0:1 {0}  && chmod 0750 {0}", q) + caps), "unexpected spacing in the shell command"},
      {script(fmt::format("chown 0:1 {0}x && chmod 0750 {0}x", q)),
       "unquoted text next to a quoted word in the shell command"},
      {script(fmt::format("chown 0:1 {0} && chmod 0750 '{1}", q, p)), "unterminated quote in the shell command"},
      {script(fmt::format("chown 0:1 $(echo {0}) && chmod 0750 {0}", q) + caps),
       "unsupported character in the shell command"},
      {script(elevate_command(other.string())), wrong_path},
      {script(elevate_command("sing-box-elevated")), wrong_path},
      {script(elevate_command("plain/sing-box-elevated")), wrong_path},
      {script(elevate_command("/sing-box-elevated")), wrong_path},
      {script(elevate_command(p + "/")), wrong_path},
      {script(elevate_command(p + "x")), wrong_path},
  };
  fs::path record = sandbox_.home() / "runs.jsonl";
  for (const auto& c : cases) {
    // The no-prompt hook is on, so a request accepted by mistake would be carried out and show in
    // the modes checked after the loop.
    auto r = run_tool("osascript", c.args,
                      {{"ZENTOR_OSASCRIPT_AS_USER", "1"}, {"ZENTOR_OSASCRIPT_RECORD", record.string()}});
    // The last argument is usually the script, which tells the cases apart better than the flag.
    std::string label = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.err, "osascript: refused: " + c.reason + "\n") << label;
    EXPECT_EQ(r.out, "") << label;
  }
  EXPECT_EQ(mode_of(copy), 0755u);
  EXPECT_EQ(mode_of(other), 0755u);
  // Every run's argument list was recorded, refused or not.
  auto runs = recorded_runs(record);
  // Must hold before the loop, which indexes both lists with the same `i`. Runs are recorded in
  // the order they were made.
  ASSERT_EQ(runs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(runs[i], cases[i].args);
}

TEST_F(OsascriptTest, RequestOnASymbolicLinkOrAMissingOrNonRegularFileFailsAndChangesNothing) {
  fs::path target = make_copy("real");
  fs::path links = sandbox_.home() / "links";
  fs::create_directories(links);
  // The link carries the required file name, so the path itself is acceptable and the link check
  // has to stop the request. The folder below is named the same way for the regular file check.
  fs::create_symlink(target, links / "sing-box-elevated");
  fs::path folder = sandbox_.home() / "folder" / "sing-box-elevated";
  fs::create_directories(folder);
  const fs::path missing = sandbox_.home() / "missing" / "sing-box-elevated";

  struct Case {
    fs::path path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {links / "sing-box-elevated", (links / "sing-box-elevated").string() + ": is a symbolic link"},
      {missing, missing.string() + ": No such file or directory"},
      {folder, folder.string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    // Kept in a variable because the expected message contains its length.
    std::string s = admin_script(elevate_command(c.path.string()));
    // Without the no-prompt hook: root runs it directly, anyone else is stopped
    // by the check made before any prompt.
    auto r = run_tool("osascript", {"-e", s});
    EXPECT_EQ(r.status, 1);
    // The range at the start covers the whole script, from 0 to its length in bytes, and the
    // number in brackets is the error code.
    EXPECT_EQ(r.err, fmt::format("0:{}: execution error: {} (1)\n", s.size(), c.message));
  }
  // Following the link would have left the target at 0750.
  EXPECT_EQ(mode_of(target), 0755u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST_F(OsascriptTest, CancelHookGivesTheUserCancelledAnswerAndChangesNothing) {
  fs::path copy = make_copy();
  std::string s = admin_script(elevate_command(copy.string()));
  // Both hooks are set, and the cancel hook has to win: with the other one alone this request
  // would succeed.
  auto r = run_tool("osascript", {"-e", s}, {{"ZENTOR_OSASCRIPT_CANCEL", "1"}, {"ZENTOR_OSASCRIPT_AS_USER", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // AppleScript reports a cancelled dialog as -128, which lets a caller tell it from a failure.
  EXPECT_EQ(r.err, fmt::format("0:{}: execution error: User canceled. (-128)\n", s.size()));
  EXPECT_EQ(mode_of(copy), 0755u);

  // A refused request is refused before any prompt could be answered.
  auto bad = run_tool("osascript", {"-e", admin_script("id")}, {{"ZENTOR_OSASCRIPT_CANCEL", "1"}});
  EXPECT_TRUE(bad.err.starts_with("osascript: refused: ")) << bad.err;
}

// Without root the request goes through pkexec; a stand-in pkexec on PATH shows
// what is asked of it and how its answers are read.
TEST_F(OsascriptTest, WithoutRootTheRequestGoesThroughPkexec) {
  if (::getuid() == 0) GTEST_SKIP() << "root runs the request directly";
  fs::path copy = make_copy();
  std::string s = admin_script(elevate_command(copy.string()));
  fs::path bin = sandbox_.home() / "fakebin";
  fs::create_directories(bin);
  fs::path calls = sandbox_.home() / "pkexec-args";
  const std::string path_value = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");

  struct Case {
    int status;
    std::string fake_err;
    int want_status;
    std::string want_err;
  };
  // pkexec exits with 126 when the user dismisses the dialog and 127 when authorization fails. The
  // first becomes -128, the second -60007 with pkexec's own text minus its newline. With status 1
  // the error already has its final form and passes through without a second prefix.
  const std::vector<Case> cases = {
      {0, "", 0, ""},
      {126, "", 1, fmt::format("0:{}: execution error: User canceled. (-128)\n", s.size())},
      {127, "Error executing command as another user: Not authorized\n", 1,
       fmt::format("0:{}: execution error: Error executing command as another user: Not authorized (-60007)\n",
                   s.size())},
      {1, "0:5: execution error: from root (1)\n", 1, "0:5: execution error: from root (1)\n"},
  };
  for (const auto& c : cases) {
    fs::remove(calls);
    // Writes one argument per line, then the case's error text and exit status. The text is placed
    // between single quotes in the script, so a case must not contain a single quote.
    write_text(bin / "pkexec", fmt::format("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '{}'; done\n"
                                           "printf '%s' '{}' >&2\nexit {}\n",
                                           calls.string(), c.fake_err, c.status));
    fs::permissions(bin / "pkexec", fs::perms(0755));
    auto r = run_tool("osascript", {"-e", s}, {{"PATH", path_value}});
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.err, c.want_err);
    // pkexec is asked to start this tool again with the same script, rather than a shell with the
    // command taken out of it.
    EXPECT_EQ(read_text(calls), (bin_dir() / "osascript").string() + "\n-e\n" + s + "\n");
  }
  EXPECT_EQ(mode_of(copy), 0755u);

  // The instance pkexec starts never asks again when it is not root.
  auto nested = run_tool("osascript", {"-e", s}, {{"PATH", path_value}, {"PKEXEC_UID", "1000"}});
  // pkexec sets PKEXEC_UID for the program it starts. With that variable present a process that is
  // not root has to stop, or it would start pkexec over and over.
  EXPECT_EQ(nested.err, fmt::format("0:{}: execution error: not running as root (1)\n", s.size()));
}

}  // namespace
}  // namespace zentor::testing
