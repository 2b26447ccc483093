// osascript: a stand-in for the macOS script runner that understands exactly one
// script, the administrator request that prepares the privileged engine copy
// for TUN mode: owned by root and the user's group, mode 0750, carrying the file
// capability cap_net_admin. It is deliberately not a way to run commands as
// root: the script is parsed strictly, never handed to a shell, and the only
// action it can cause is that change, on a regular file (not a symbolic link)
// whose absolute path ends in "/sing-box-elevated".
//
// Accepted command line: osascript -e SCRIPT, SCRIPT being
//   do shell script "CMD" with administrator privileges
// where CMD is written into the string literal with every backslash and double
// quote preceded by a backslash, and CMD is
//   [GUARD && ]chown 0:GID P && chmod 0750 P && setcap cap_net_admin+ep P
//   GUARD: test ! -L P   or   [ ! -L P ]   (-h in place of -L is accepted too)
// with single spaces between words, GID a decimal group id. chown may carry -h;
// chown, chmod and setcap may be written as /bin/..., /usr/bin/..., /sbin/...
// or /usr/sbin/... Every P is the same path quoted for the shell: enclosed in
// single quotes, each single quote inside written as '\'' .
//
// Running: when already root, the change is made directly on a descriptor opened
// without following a symbolic link (fchown, fchmod, then the capability
// attribute written with fsetxattr, as setcap writes it; a change of owner
// clears capabilities, so they come last); otherwise the validated request is
// run again as root through pkexec (found on PATH), which shows the password
// prompt. pkexec exit status 126 (prompt dismissed) is the user-cancelled answer.
//
// Answers (exit status 0 on success, 1 otherwise, nothing on standard output):
//   "osascript: refused: <reason>"                    not the accepted request
//   "0:<n>: execution error: <message> (<code>)"      the request failed, n being
//                                                     the script's length in bytes;
//                                                     "User canceled." has code -128
//
// Test hooks (environment; ignored in the root instance started through pkexec
// and when set-user-id):
//   ZENTOR_OSASCRIPT_RECORD   append the arguments (program name left out) to this
//                             file as one JSON array line, before anything else
//   ZENTOR_OSASCRIPT_CANCEL   non-empty: answer as if the user cancelled the prompt
//                             (after the request was validated; nothing changes)
//   ZENTOR_OSASCRIPT_AS_USER  non-empty: no prompt; apply only the group and the
//                             mode 0750 as the current user, leaving the owner and
//                             the capabilities as they are
#include <endian.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/arguments.hpp"
#include "utils/fd.hpp"

extern char** environ;

namespace {

using zentor::write_all;

constexpr std::string_view kPrefix = "do shell script \"";
constexpr std::string_view kSuffix = " with administrator privileges";
constexpr std::string_view kCopyName = "/sing-box-elevated";
constexpr const char* kCapabilityAttribute = "security.capability";

struct Outcome {
  int status = 0;
  std::string err;
};

bool hooks_allowed() { return ::getuid() == ::geteuid() && std::getenv("PKEXEC_UID") == nullptr; }

const char* hook(const char* name) {
  if (!hooks_allowed()) return nullptr;
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

Outcome refused(std::string_view reason) { return {1, fmt::format("osascript: refused: {}\n", reason)}; }

// Reads the AppleScript string literal body; only \\ and \" escapes occur in the
// requests this tool accepts.
std::expected<std::string, std::string> shell_command_of(std::string_view script) {
  if (!script.starts_with(kPrefix))
    return std::unexpected("only do shell script \"...\" with administrator privileges is supported");
  std::string command;
  size_t i = kPrefix.size();
  for (;; ++i) {
    if (i >= script.size()) return std::unexpected("unterminated string literal");
    char c = script[i];
    if (c == '"') break;
    if (c == '\\') {
      if (i + 1 >= script.size() || (script[i + 1] != '\\' && script[i + 1] != '"')) {
        return std::unexpected("unsupported escape in the string literal");
      }
      command += script[++i];
    } else {
      command += c;
    }
  }
  if (script.substr(i + 1) != kSuffix)
    return std::unexpected("only do shell script \"...\" with administrator privileges is supported");
  return command;
}

struct Word {
  std::string text;
  bool quoted;
};

// Splits at single spaces. A quoted word is made only of '...' runs and \'
// escapes; a bare word holds only letters, digits and : / ! & [ ] - _ . + signs.
std::expected<std::vector<Word>, std::string> split_words(std::string_view command) {
  std::vector<Word> words;
  size_t i = 0;
  while (true) {
    if (i >= command.size() || command[i] == ' ') return std::unexpected("unexpected spacing in the shell command");
    Word w{"", command[i] == '\'' || command[i] == '\\'};
    if (w.quoted) {
      while (i < command.size() && command[i] != ' ') {
        if (command[i] == '\'') {
          size_t close = command.find('\'', i + 1);
          if (close == std::string_view::npos) return std::unexpected("unterminated quote in the shell command");
          w.text.append(command.substr(i + 1, close - i - 1));
          i = close + 1;
        } else if (command.substr(i, 2) == "\\'") {
          w.text += '\'';
          i += 2;
        } else {
          return std::unexpected("unquoted text next to a quoted word in the shell command");
        }
      }
    } else {
      while (i < command.size() && command[i] != ' ') {
        char c = command[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view(":/!&[]-_.+").find(c) != std::string_view::npos;
        if (!plain) return std::unexpected("unsupported character in the shell command");
        w.text += c;
        ++i;
      }
    }
    words.push_back(std::move(w));
    if (i == command.size()) return words;
    ++i;  // the single space
  }
}

struct Request {
  std::string path;
  gid_t gid = 0;
};

// "0:GID" with GID a decimal group id (not the invalid id -1).
std::optional<gid_t> owner_group(const std::string& word) {
  if (!word.starts_with("0:") || word.size() == 2 || word.size() > 12) return std::nullopt;
  std::uint64_t gid = 0;
  for (char c : std::string_view(word).substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    gid = gid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (gid >= 0xffffffffULL) return std::nullopt;
  return static_cast<gid_t>(gid);
}

// Matches the words against the accepted command.
std::expected<Request, std::string> request_of(const std::vector<Word>& words) {
  const std::string_view kShape =
      "only chown 0:GID, chmod 0750 and setcap cap_net_admin+ep of one quoted path are supported";
  auto refuse = [&] { return std::unexpected(std::string(kShape)); };
  size_t pos = 0;
  std::optional<std::string> path;
  auto bare = [&](std::initializer_list<std::string_view> choices) {
    if (pos >= words.size() || words[pos].quoted) return false;
    for (auto c : choices) {
      if (words[pos].text == c) {
        ++pos;
        return true;
      }
    }
    return false;
  };
  auto quoted_path = [&] {
    if (pos >= words.size() || !words[pos].quoted) return false;
    if (path && *path != words[pos].text) return false;
    path = words[pos++].text;
    return true;
  };

  if (bare({"test"})) {
    if (!(bare({"!"}) && bare({"-L", "-h"}) && quoted_path() && bare({"&&"}))) return refuse();
  } else if (bare({"["})) {
    if (!(bare({"!"}) && bare({"-L", "-h"}) && quoted_path() && bare({"]"}) && bare({"&&"}))) return refuse();
  }
  if (!bare({"chown", "/bin/chown", "/usr/bin/chown", "/sbin/chown", "/usr/sbin/chown"})) return refuse();
  bare({"-h"});
  if (pos >= words.size() || words[pos].quoted) return refuse();
  auto gid = owner_group(words[pos].text);
  if (!gid) return refuse();
  ++pos;
  if (!(quoted_path() && bare({"&&"}) && bare({"chmod", "/bin/chmod", "/usr/bin/chmod"}) && bare({"0750"}) &&
        quoted_path() && bare({"&&"}) && bare({"setcap", "/sbin/setcap", "/usr/sbin/setcap"}) &&
        bare({"cap_net_admin+ep"}) && quoted_path() && pos == words.size())) {
    return refuse();
  }
  return Request{*path, *gid};
}

std::expected<Request, std::string> parse_request(std::string_view script) {
  auto command = shell_command_of(script);
  if (!command) return std::unexpected(command.error());
  auto words = split_words(*command);
  if (!words) return std::unexpected(words.error());
  auto request = request_of(*words);
  if (!request) return request;
  const std::string& path = request->path;
  if (!path.starts_with('/') || !path.ends_with(kCopyName) || path.size() == kCopyName.size()) {
    return std::unexpected("the path must be absolute and end in /sing-box-elevated");
  }
  return request;
}

Outcome execution_error(std::string_view script, std::string_view message, int code) {
  return {1, fmt::format("0:{}: execution error: {} ({})\n", script.size(), message, code)};
}

// The "security.capability" attribute granting cap_net_admin, permitted and
// effective (the kernel's vfs_cap_data, revision 2, little-endian).
std::string net_admin_capability() {
  const std::uint32_t words[XATTR_CAPS_SZ_2 / 4] = {htole32(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE),
                                                    htole32(CAP_TO_MASK(CAP_NET_ADMIN)), 0, 0, 0};
  return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

// Root: owner 0 and the group, mode 0750, then cap_net_admin. As the user
// (as_root false): only the group and the mode. Works on a descriptor opened
// without following a symbolic link, so the file checked is the file changed.
Outcome apply(std::string_view script, const Request& request, bool as_root) {
  const std::string& path = request.path;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return execution_error(script, fmt::format("{}: is a symbolic link", path), 1);
    return execution_error(script, fmt::format("{}: {}", path, std::strerror(err)), 1);
  }
  struct stat st {};
  Outcome outcome;
  const std::string caps = net_admin_capability();
  if (::fstat(fd, &st) != 0) {
    outcome = execution_error(script, fmt::format("{}: {}", path, std::strerror(errno)), 1);
  } else if (!S_ISREG(st.st_mode)) {
    outcome = execution_error(script, fmt::format("{}: not a regular file", path), 1);
  } else if (::fchown(fd, as_root ? 0 : static_cast<uid_t>(-1), request.gid) != 0) {
    outcome = execution_error(script, fmt::format("chown: {}: {}", path, std::strerror(errno)), 1);
  } else if (::fchmod(fd, 0750) != 0) {
    outcome = execution_error(script, fmt::format("chmod: {}: {}", path, std::strerror(errno)), 1);
  } else if (as_root && ::fsetxattr(fd, kCapabilityAttribute, caps.data(), caps.size(), 0) != 0) {
    outcome = execution_error(script, fmt::format("setcap: {}: {}", path, std::strerror(errno)), 1);
  }
  ::close(fd);
  return outcome;
}

// Checks as the user what the root instance would refuse, so no prompt is shown
// for a request that cannot succeed.
std::optional<Outcome> precheck(std::string_view script, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return execution_error(script, fmt::format("{}: {}", path, std::strerror(errno)), 1);
  }
  if (S_ISLNK(st.st_mode)) return execution_error(script, fmt::format("{}: is a symbolic link", path), 1);
  if (!S_ISREG(st.st_mode)) return execution_error(script, fmt::format("{}: not a regular file", path), 1);
  return std::nullopt;
}

// Runs this same program as root through pkexec and maps its answer.
Outcome elevate(std::string_view script, const std::string& script_arg) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return execution_error(script, fmt::format("cannot locate osascript: {}", std::strerror(errno)), 1);
  self[n] = '\0';

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return execution_error(script, std::strerror(errno), 1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::string pkexec = "pkexec";
  std::string dash_e = "-e";
  std::string arg = script_arg;
  char* argv[] = {pkexec.data(), self, dash_e.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "pkexec", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    return execution_error(script, fmt::format("cannot run pkexec: {}", std::strerror(rc)), 1);
  }
  std::string child_err;
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(err_pipe[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    child_err.append(buf, static_cast<size_t>(r));
  }
  ::close(err_pipe[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(wstatus)) return execution_error(script, "pkexec ended abnormally", 1);
  switch (WEXITSTATUS(wstatus)) {
    case 0: return {};
    case 126: return execution_error(script, "User canceled.", -128);
    case 127: {
      auto end = child_err.find_last_not_of(" \t\r\n");
      std::string reason = end == std::string::npos ? "not authorized" : child_err.substr(0, end + 1);
      return execution_error(script, reason, -60007);
    }
    default:
      // The root instance's own answer.
      return {WEXITSTATUS(wstatus), child_err};
  }
}

Outcome run(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "-e") return refused("usage: osascript -e script");
  std::string_view script = argv[2];
  auto request = parse_request(script);
  if (!request) return refused(request.error());

  if (hook("ZENTOR_OSASCRIPT_CANCEL") != nullptr) return execution_error(script, "User canceled.", -128);
  if (::getuid() == 0 && ::geteuid() == 0) return apply(script, *request, true);
  if (hook("ZENTOR_OSASCRIPT_AS_USER") != nullptr) return apply(script, *request, false);
  // Started by pkexec but not root: never ask again.
  if (std::getenv("PKEXEC_UID") != nullptr) return execution_error(script, "not running as root", 1);
  if (auto failed = precheck(script, request->path)) return *failed;
  return elevate(script, argv[2]);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  zentor::tools::record_arguments_or_warn("osascript", hook("ZENTOR_OSASCRIPT_RECORD"), argc, argv);
  Outcome outcome;
  try {
    outcome = run(argc, argv);
  } catch (const std::exception& e) {
    outcome = {1, fmt::format("osascript: {}\n", e.what())};
  }
  write_all(STDERR_FILENO, outcome.err);
  return outcome.status;
}
