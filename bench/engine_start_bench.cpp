// Engine start to healthy: SidecarManager::start until Running (digest, the
// engine's configuration check, spawn, health wait), beside the engine's own
// start time measured alone (spawn until its control API answers, polled every
// millisecond); counter "stop": SidecarManager::stop of that engine until it
// returns, in milliseconds. Then a start whose engine ends at once (its proxy port is held
// by another socket): counters "fails" (the whole start until it returns the
// engine's error) and "after_exit" (from the engine's last error line, written
// as it ends, until the start returns), in milliseconds per iteration. The
// engine is the shipped one, or ZENTOR_BENCH_ENGINE (bench_engine.hpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_engine.hpp"
#include "core/elevation.hpp"
#include "core/health.hpp"
#include "core/integrity.hpp"
#include "core/ports.hpp"
#include "core/sidecar.hpp"
#include "host/host.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/process.hpp"

namespace {

using namespace zentor;
namespace fs = std::filesystem;

class BenchApp final : public host::Host {
 public:
  void post_main(std::function<void()> fn) override { fn(); }

 protected:
  void deliver(std::string_view, const nlohmann::json&) override {}
};

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A configuration like the one connect writes, with fresh loopback ports.
struct Setup {
  fs::path dir;
  fs::path config;
  std::uint16_t socks = free_port();

  Setup() {
    std::string pattern = (fs::temp_directory_path() / "zentor-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    config = dir / "sing-box-config.json";
    core::CLASH_API_PORT = free_port();
    std::string secret = core::new_clash_api_secret();
    nlohmann::json doc = {
        {"log", {{"level", "warn"}, {"timestamp", true}}},
        {"dns",
         {{"servers", {{{"tag", "dns_direct"}, {"type", "udp"}, {"server", "1.1.1.1"}, {"server_port", 53}}}},
          {"final", "dns_direct"}}},
        {"inbounds",
         {{{"type", "socks"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"}, {"listen_port", socks}},
          {{"type", "http"}, {"tag", "http-in"}, {"listen", "127.0.0.1"}, {"listen_port", free_port()}}}},
        {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
        {"route", {{"rules", nlohmann::json::array()}, {"final", "direct"}}},
        {"experimental",
         {{"clash_api",
           {{"external_controller", fmt::format("127.0.0.1:{}", core::CLASH_API_PORT.load())}, {"secret", secret}}}}},
    };
    std::ofstream(config) << doc.dump(2);
    // The engine's warnings and the health wait's misses are not what is measured.
    log::install(*log::Filter::parse("off"), nullptr);
    if (auto engine = bench::engine_override()) core::use_test_engine(*engine);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_EngineAlone(benchmark::State& state) {
  Setup setup;
  auto engine = core::get_singbox_path(BenchApp{}).value();
  for (auto _ : state) {
    std::atomic<bool> ended{false};
    auto pid = process::real_runner().spawn({engine.string(), {"run", "-c", setup.config.string()}, {}},
                                            [&](const process::Event& e) {
                                              if (e.kind == process::EventKind::Terminated) ended = true;
                                            });
    if (!pid) {
      state.SkipWithError(pid.error().c_str());
      return;
    }
    while (!core::check_clash_api()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.PauseTiming();
    process::real_runner().signal(*pid, SIGTERM);
    while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EngineAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_SidecarStartToRunning(benchmark::State& state) {
  Setup setup;
  BenchApp app;
  core::SidecarManager manager;
  double stop_ms = 0;
  for (auto _ : state) {
    auto started = manager.start(app, setup.config.string(), false);
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      return;
    }
    state.PauseTiming();
    auto t0 = std::chrono::steady_clock::now();
    (void)manager.stop();
    stop_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.ResumeTiming();
  }
  state.counters["stop"] = stop_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SidecarStartToRunning)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

namespace {

// A listener on 127.0.0.1 at the port, or -1.
int hold_port(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void BM_SidecarStartOfAnEngineThatExits(benchmark::State& state) {
  Setup setup;
  BenchApp app;
  int holder = hold_port(setup.socks);
  if (holder < 0) {
    state.SkipWithError("could not hold the proxy port");
    return;
  }
  std::mutex mutex;
  std::chrono::steady_clock::time_point last_line;
  core::SidecarManager::Options options;
  options.stderr_line = [&](std::string_view, host::Host&) {
    std::lock_guard lock(mutex);
    last_line = std::chrono::steady_clock::now();
  };
  core::SidecarManager manager(std::move(options));
  double fails_ms = 0, after_exit_ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto started = manager.start(app, setup.config.string(), false);
    auto t1 = std::chrono::steady_clock::now();
    if (started || started.error().kind != core::SidecarError::Kind::Exited ||
        started.error().message().find("address already in use") == std::string::npos) {
      state.SkipWithError(started ? "the engine started" : started.error().message().c_str());
      break;
    }
    std::lock_guard lock(mutex);
    fails_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    after_exit_ms += std::chrono::duration<double, std::milli>(t1 - last_line).count();
  }
  ::close(holder);
  double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["fails"] = fails_ms / n;
  state.counters["after_exit"] = after_exit_ms / n;
}
BENCHMARK(BM_SidecarStartOfAnEngineThatExits)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
