// Runs `zentor-headless --serve 0` as a child process with its standard output
// and error in files, reads the session address it prints, and talks to it as
// the page that opened that address does (the token in its own field).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/sandbox.hpp"
#include "utils/fd.hpp"

extern char** environ;

namespace zentor::testing {

class ServeProcess {
 public:
  using Json = nlohmann::json;

  // Starts it with the test's environment plus `env`, serving on `port`
  // (0: a free one); output goes to files in `dir`.
  explicit ServeProcess(const std::filesystem::path& dir, const std::map<std::string, std::string>& env = {},
                        std::uint16_t port = 0, const std::filesystem::path& program = bin_dir() / "zentor-headless")
      : out_path_(dir / "serve.out"), err_path_(dir / "serve.err") {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (!env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
    }
    for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = program.string();
    std::string flag = "--serve", port_text = std::to_string(port);
    char* argv[] = {exe.data(), flag.data(), port_text.data(), nullptr};
    // Emptied before the child exists, so that no line of an earlier process in
    // the same folder is read as this one's.
    std::ofstream(out_path_, std::ios::trunc);
    std::ofstream(err_path_, std::ios::trunc);
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }

  ~ServeProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(30));
    }
  }

  pid_t pid() const { return pid_; }

  // Waits for the "[serve] open" line; false when the process ended first or
  // the deadline passed.
  bool wait_ready(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    static constexpr std::string_view prefix = "[serve] open http://127.0.0.1:";
    return wait_for(
               [&] {
                 // Only whole lines: the line may still be half written.
                 std::string text = err();
                 text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
                 std::istringstream lines(text);
                 for (std::string line; std::getline(lines, line);) {
                   if (!line.starts_with(prefix)) continue;
                   auto rest = line.substr(prefix.size());
                   port_ = static_cast<std::uint16_t>(std::stoi(rest));
                   token_ = rest.substr(rest.find("?token=") + 7);
                   return true;
                 }
                 return exited();
               },
               deadline) &&
           !status_;
  }

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    c.set_default_headers({{"X-Zentor-Token", token_}, {"Origin", origin()}});
    return c;
  }

  // One invoke as the served page sends it: {"ok":..} or {"err":..}, or the
  // status line when the server answered something else.
  Json invoke(const std::string& cmd, Json args = Json::object()) const {
    auto res = client().Post("/__zentor/invoke", Json{{"cmd", cmd}, {"args", std::move(args)}}.dump(),
                             "application/json");
    if (!res) return Json{{"err", "<no answer>"}};
    if (res->status != 200) return Json{{"err", "<status " + std::to_string(res->status) + ">"}};
    return Json::parse(res->body, nullptr, false);
  }
  Json ok(const std::string& cmd, Json args = Json::object()) const {
    auto reply = invoke(cmd, std::move(args));
    EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply.dump();
    return reply.value("ok", Json());
  }

  bool exited() {
    if (status_) return true;
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return true;
  }
  // The exit status (128 + signal when a signal ended it), or none when it is
  // still running at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    wait_for([&] { return exited(); }, deadline);
    return status_;
  }

  std::string out() const { return slurp(out_path_); }
  std::string err() const { return slurp(err_path_); }

  // Resident memory in KiB (VmRSS), or 0 once the process is gone.
  long rss_kib() const {
    auto text = read_whole_file(("/proc/" + std::to_string(pid_) + "/status").c_str());
    std::istringstream status(text.value_or(""));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
  }

 private:
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// The last non-empty line of a text.
inline std::string last_line(const std::string& text) {
  auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  auto start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace zentor::testing
