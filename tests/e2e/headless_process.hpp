// Runs the built zentor-headless (or another executable of the build folder) to
// its end with a given standard input, collecting both output streams.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

extern char** environ;

namespace zentor::testing {

// Both streams are held in full. Status 127 can also mean that the program could not be started,
// as the child exits with it when execve fails.
struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  // stdout split into lines (without the newlines).
  std::vector<std::string> out_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    // A final newline adds no empty entry: "a\nb\n" gives two lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// `env` overrides the inherited environment: a value sets the variable,
// nullopt removes it.
inline ProcessResult run_process(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                 const std::string& input = "",
                                 const std::map<std::string, std::optional<std::string>>& env = {}) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/zentor-proc-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(dir_template);
  auto in_path = dir / "in", out_path = dir / "out", err_path = dir / "err";
  // Input and output go through files and not pipes, so the child meets the end of its input by
  // itself and cannot block on a full pipe while the parent waits.
  std::ofstream(in_path, std::ios::binary) << input;

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Compares the name before the "=". Overridden variables are skipped here, and those with a
    // value are added below.
    if (!env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [key, value] : env) {
    if (value) env_strings.push_back(key + "=" + *value);
  }
  std::vector<char*> envp;
  // These pointers refer into env_strings, which must not change any more before the fork.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe_string = exe.string();
  std::vector<std::string> argv_strings{exe_string};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Everything that allocates is done before this point; the child only calls dup2, execve and
  // _exit, which are allowed after a fork even if the test has other threads.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(exe_string.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  ProcessResult result;
  int wstatus = 0;
  // A signal can interrupt the wait, which is then repeated.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL, signal 9, gives 128 + 9 = 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  // Read only after the child has ended, so its output is complete.
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  std::filesystem::remove_all(dir);
  return result;
}

inline std::filesystem::path headless_exe() { return bin_dir() / "zentor-headless"; }

}  // namespace zentor::testing
