// Connect to Connected and disconnect to Disconnected, measured as a whole
// process: zentor-headless --stdio with the shipped engine and the networksetup
// stand-in, in a private HOME, the server a loopback listener. With
// ZENTOR_BENCH_ENGINE (bench_engine.hpp) the test host zentor-headless-test-feeds
// runs that engine instead.
//
// Counters (milliseconds, mean per iteration):
//   connect       the "connect" command, from sending it to its reply
//   engine_start  "start_sidecar" on the same configuration file alone: the
//                 engine's checks, spawn and health wait, the part of a connect
//                 spent waiting for the engine
//   rest          connect - engine_start: ports, configuration, system proxy,
//                 state and files
//   disconnect    the "disconnect" command
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_engine.hpp"
#include "utils/paths.hpp"

extern "C" char** environ;

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class Headless {
 public:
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
    std::string exe = (zentor::paths::executable_dir() / "zentor-headless").string();
    if (auto engine = zentor::bench::engine_override()) {
      exe = (zentor::paths::executable_dir() / "zentor-headless-test-feeds").string();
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

  // Sends one command and reads lines until its reply; events are skipped.
  Json call(const std::string& cmd, Json args = Json::object()) {
    int id = ++next_;
    std::string line = Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
    for (;;) {
      auto nl = buffer_.find('\n');
      while (nl == std::string::npos) {
        char chunk[4096];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("zentor-headless ended");
        buffer_.append(chunk, static_cast<size_t>(n));
        nl = buffer_.find('\n');
      }
      auto reply = Json::parse(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
      if (reply.contains("id") && reply["id"] == id) {
        if (reply.contains("err")) throw std::runtime_error(cmd + ": " + reply["err"].get<std::string>());
        return reply["ok"];
      }
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int next_ = 0;
  std::string buffer_;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ConnectDisconnect(benchmark::State& state) {
  char tmpl[] = "/tmp/zentor-bench-XXXXXX";
  std::filesystem::path home = ::mkdtemp(tmpl);
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(server, 64);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);

  double connect_ms = 0, disconnect_ms = 0, engine_ms = 0;
  {
    Headless headless(home);
    auto config = headless.call("get_config");
    config["tun_mode"] = false;
    headless.call("update_config", {{"config", config}});
    headless.call("add_server", {{"server",
                                  {{"id", "bench"},
                                   {"name", "Bench"},
                                   {"address", "127.0.0.1"},
                                   {"port", ntohs(addr.sin_port)},
                                   {"protocol", "vless"},
                                   {"uuid", "5f0c1a4e-3b0e-4d7e-9a55-0c1f4a6b2d10"},
                                   {"tls", false},
                                   {"status", "available"},
                                   {"added_at", "2026-01-01T00:00:00+00:00"}}}});
    auto config_path = (home / ".local/share/com.zentor.app/sing-box-config.json").string();
    for (auto _ : state) {
      auto t0 = Clock::now();
      headless.call("connect", {{"serverId", "bench"}});
      double c = ms_since(t0);
      t0 = Clock::now();
      headless.call("disconnect");
      double d = ms_since(t0);
      t0 = Clock::now();
      headless.call("start_sidecar", {{"configPath", config_path}});
      double e = ms_since(t0);
      headless.call("stop_sidecar");
      connect_ms += c;
      disconnect_ms += d;
      engine_ms += e;
      state.SetIterationTime((c + d) / 1000.0);
    }
  }
  ::close(server);
  std::filesystem::remove_all(home);
  double n = static_cast<double>(state.iterations());
  state.counters["connect"] = connect_ms / n;
  state.counters["engine_start"] = engine_ms / n;
  state.counters["rest"] = (connect_ms - engine_ms) / n;
  state.counters["disconnect"] = disconnect_ms / n;
}
BENCHMARK(BM_ConnectDisconnect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
