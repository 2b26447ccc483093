// One `zentor-headless --stdio` process driven line by line, as the benchmarks
// that time whole commands of a running program use it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_engine.hpp"
#include "utils/paths.hpp"

extern "C" char** environ;

namespace zentor::bench {

class Headless {
 public:
  using Json = nlohmann::json;

  // Starts the program with HOME at `home` (its data folder below it) and the
  // networksetup stand-in's state there too. With ZENTOR_BENCH_ENGINE the
  // test host zentor-headless-test-feeds runs that engine instead.
  explicit Headless(const std::filesystem::path& home) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("ZENTOR_NETWORKSETUP_STATE", (home / "networksetup.json").c_str(), 1);
    std::string exe = (paths::executable_dir() / "zentor-headless").string();
    if (auto engine = engine_override()) {
      exe = (paths::executable_dir() / "zentor-headless-test-feeds").string();
      ::setenv("ZENTOR_TEST_ENGINE", engine->c_str(), 1);
    }
    std::string flag = "--stdio";
    char* argv[] = {exe.data(), flag.data(), nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Headless() {
    ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  pid_t pid() const { return pid_; }

  // Sends one command and returns its reply line as written (a failure
  // throws); event lines are skipped. The line is not parsed, so a reply of
  // many megabytes costs only its reading.
  std::string call_line(const std::string& cmd, const Json& args = Json::object()) {
    int id = ++next_;
    std::string line = Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
    const std::string ok = "{\"id\":" + std::to_string(id) + ",\"ok\":";
    const std::string err = "{\"id\":" + std::to_string(id) + ",\"err\":";
    for (;;) {
      std::string reply = next_line();
      if (reply.starts_with(ok)) return reply;
      if (reply.starts_with(err)) throw std::runtime_error(cmd + ": " + Json::parse(reply)["err"].get<std::string>());
    }
  }

  // The same, with the reply's value parsed.
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    return Json::parse(call_line(cmd, args))["ok"];
  }

 private:
  std::string next_line() {
    std::size_t searched = 0;
    for (;;) {
      auto nl = buffer_.find('\n', searched);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      searched = buffer_.size();
      char chunk[1 << 16];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("zentor-headless ended");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int next_ = 0;
  std::string buffer_;
};

}  // namespace zentor::bench
