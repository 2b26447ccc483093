// Runs a built stand-in tool as a child process and collects its exit status and
// both output streams. The child's environment is the test's, without any
// inherited stand-in hook variables, plus the given settings.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sandbox.hpp"

// Starts a program with posix_spawn, captures its two output streams through pipes and folds its
// wait status into one number. run_tool only puts the build folder before a name and hands over to
// run_program. That one works in a fixed order: build argv and envp, open the pipes, spawn, close
// the write ends, drain both pipes, then wait for the child. The remaining helpers read and write
// whole files and parse a record holding one JSON array per line. The parent's environ is read but
// not changed.
extern char** environ;

namespace zentor::testing {

struct ToolResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Name and value; no value removes the variable.
using EnvSettings = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs the program at `program`; throws when it cannot be started.
inline ToolResult run_program(const std::string& program, const std::vector<std::string>& args,
                              const EnvSettings& env = {}) {
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  // These pointers lead into argv_store, so that vector must be complete before they are taken and
  // stay untouched until the spawn returns. The null at the end marks where the list stops.
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto overridden = [&](std::string_view entry) {
    for (const char* prefix : {"ZENTOR_NETWORKSETUP_", "ZENTOR_OSASCRIPT_", "ZENTOR_XATTR_"}) {
      if (entry.starts_with(prefix)) return true;
    }
    for (const auto& [key, value] : env) {
      // The "=" belongs to the comparison: a setting for PATH drops "PATH=/bin" but keeps
      // "PATHS=x". Settings without a value match here too and are not added back below, which is
      // how a variable gets removed.
      if (entry.starts_with(key + "=")) return true;
    }
    return false;
  };
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) env_store.emplace_back(*e);
  }
  for (const auto& [key, value] : env) {
    if (value) env_store.push_back(key + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the copies made by dup2 on 1
  // and 2 do not carry the flag and survive.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next. While one stayed open here, the read loop would never
  // see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + program);
  }

  ToolResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    // Both pipes are watched together, since a child blocked on a full stderr pipe would hang a
    // parent that read stdout to its end first.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A finished stream has fd -1, which poll passes over. Testing for any event, not just
      // POLLIN, also catches the hang-up of a child that closed its end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child that exits with 2 gives 2; one killed by signal 9 gives 128 + 9 = 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

// Runs the built stand-in `name` from the build folder.
inline ToolResult run_tool(const std::string& name, const std::vector<std::string>& args, const EnvSettings& env = {}) {
  return run_program((bin_dir() / name).string(), args, env);
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The argument lists a tool recorded, one per run.
inline std::vector<std::vector<std::string>> recorded_runs(const std::filesystem::path& path) {
  std::vector<std::vector<std::string>> runs;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    runs.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  }
  return runs;
}

}  // namespace zentor::testing
