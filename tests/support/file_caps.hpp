// File capabilities as the system's own tools (setcap and getcap, from
// libcap2-bin) see them: tests check the program's privileged copy with these
// rather than with the program's own reader.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern "C" char** environ;

namespace zentor::testing {

// A tool of /usr/sbin or /sbin (where Debian puts these, often off a user's
// PATH), else the bare name for PATH.
inline std::string system_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin"}) {
    auto path = std::filesystem::path(dir) / name;
    if (::access(path.c_str(), X_OK) == 0) return path.string();
  }
  return name;
}

// Runs the tool with the arguments; its standard output and exit status, or
// none when it cannot be started.
struct ToolResult {
  int status = -1;
  std::string out;
};
inline std::optional<ToolResult> run_system_tool(const std::string& name, const std::vector<std::string>& args) {
  std::string program = system_tool(name);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  ToolResult result;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Whether setcap and getcap are there.
inline bool have_capability_tools() {
  auto get = run_system_tool("getcap", {"/"});
  return get && get->status == 0 && system_tool("setcap").starts_with("/");
}

// What getcap says the file carries ("cap_net_admin=ep"), empty for none.
inline std::string file_capabilities(const std::filesystem::path& file) {
  auto r = run_system_tool("getcap", {file.string()});
  if (!r || r->status != 0) return "?";
  auto at = r->out.find(' ');
  if (at == std::string::npos) return "";
  std::string caps = r->out.substr(at + 1);
  while (!caps.empty() && (caps.back() == '\n' || caps.back() == ' ')) caps.pop_back();
  return caps;
}

// Sets the file's capabilities with setcap ("cap_net_admin+ep"); needs root.
inline bool set_file_capabilities(const std::filesystem::path& file, const std::string& caps) {
  auto r = run_system_tool("setcap", {caps, file.string()});
  return r && r->status == 0;
}

}  // namespace zentor::testing
