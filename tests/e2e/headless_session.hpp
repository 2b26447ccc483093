// Drives one `zentor-headless --stdio` process (by default the test host, whose
// engine is the stand-in): sends commands as JSON lines, collects replies by id
// and events in order. The child inherits the test's environment (sandbox HOME) plus the
// given variables.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sandbox.hpp"
#include "support/test_engine.hpp"

extern "C" char** environ;

namespace zentor::testing {

// A vless server record without TLS for a stand-in server on loopback.
inline nlohmann::json loopback_vless_server(const std::string& id, const std::string& name, std::uint16_t port) {
  return nlohmann::json{{"id", id},     {"name", name},          {"address", "127.0.0.1"},
                        {"port", port}, {"protocol", "vless"},   {"uuid", "5f0c1a4e-3b0e-4d7e-9a55-0c1f4a6b2d10"},
                        {"tls", false}, {"status", "available"}, {"added_at", "2026-01-01T00:00:00Z"}};
}

class HeadlessSession {
 public:
  using Json = nlohmann::json;

  explicit HeadlessSession(std::vector<std::pair<std::string, std::string>> env = {},
                           const std::filesystem::path& program = test_host()) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      bool replaced = false;
      for (const auto& [k, v] : env) replaced = replaced || kv.starts_with(k + "=");
      if (!replaced) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = program.string();
    std::string flag = "--stdio";
    char* argv[] = {exe.data(), flag.data(), nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] { read_loop(); });
  }

  ~HeadlessSession() {
    close_input();
    if (!waited_) {
      // Give it the chance to finish what it was sent, then make sure it ends.
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (reader_.joinable()) reader_.join();
    ::close(stdout_);
  }

  // Sends a command without waiting; returns its id.
  int send(const std::string& cmd, Json args = Json::object()) {
    std::lock_guard lock(write_mutex_);
    int id = ++next_id_;
    std::string line = Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    (void)!::write(stdin_, line.data(), line.size());
    return id;
  }

  // The reply line of that id ({"id":..,"ok":..} or {"id":..,"err":..}).
  Json wait_reply(int id, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, deadline, [&] { return replies_.contains(id) || eof_; }) || !replies_.contains(id)) {
      return Json{{"id", id}, {"err", "<no reply>"}};
    }
    return replies_.at(id);
  }

  Json call(const std::string& cmd, Json args = Json::object()) { return wait_reply(send(cmd, std::move(args))); }

  // The value of a successful reply; fails the test on an error reply.
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto r = call(cmd, std::move(args));
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.value("ok", Json());
  }
  // The error text of a failed reply; fails the test on success.
  std::string err(const std::string& cmd, Json args = Json::object()) {
    auto r = call(cmd, std::move(args));
    EXPECT_TRUE(r.contains("err")) << cmd << ": " << r.dump();
    return r.value("err", std::string());
  }

  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Json> payloads(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& [n, p] : events()) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  // Waits until an event of that name arrives whose payload satisfies the test.
  bool wait_event(const std::string& name, const std::function<bool(const Json&)>& test = nullptr,
                  std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    auto found = [&] {
      for (const auto& [n, p] : events_) {
        if (n == name && (!test || test(p))) return true;
      }
      return false;
    };
    cv_.wait_for(lock, deadline, [&] { return found() || eof_; });
    return found();
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  void close_input() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
  }
  // Closes stdin and waits for the exit status.
  int finish() {
    close_input();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return pid_; }
  std::vector<std::string> stray_lines() const {
    std::lock_guard lock(mutex_);
    return stray_;
  }

 private:
  void read_loop() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        std::lock_guard lock(mutex_);
        auto j = Json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("event")) {
          events_.emplace_back(j["event"].get<std::string>(), j.value("payload", Json()));
        } else if (j.is_object() && j.contains("id")) {
          replies_[j["id"].get<int>()] = j;
        } else {
          stray_.push_back(line);
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool waited_ = false;
  std::thread reader_;
  std::mutex write_mutex_;
  int next_id_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int, Json> replies_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::string> stray_;
  bool eof_ = false;
};

}  // namespace zentor::testing
