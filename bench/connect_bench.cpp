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
//
// The argument is the number of loopback connections closed just before, whose
// sockets wait out their TIME_WAIT as those of a test of every server do (the
// machine's socket tables are then thousands of lines long).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "headless_session.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using zentor::bench::Headless;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Opens and closes `count` connections to a loopback listener, this side first,
// so that each leaves a socket in TIME_WAIT for a minute.
void leave_closed_connections(int count) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 256) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  for (int i = 0; i < count; ++i) {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(client);
    ::close(accepted);
  }
  ::close(listener);
}

void BM_ConnectDisconnect(benchmark::State& state) {
  leave_closed_connections(static_cast<int>(state.range(0)));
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
BENCHMARK(BM_ConnectDisconnect)->Arg(0)->Arg(8000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
