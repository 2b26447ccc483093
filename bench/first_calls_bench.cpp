// The first calls of a freshly started program against a large server store,
// measured from outside: each iteration starts zentor-headless --stdio on a
// "servers.json" of N servers (10,000, 50,000 or 100,000), waits for it to
// answer a command that does not touch the servers, then times, from sending a
// command to having read its whole reply line:
//
//   first_list    the process's first "list_servers" (the file read and parsed)
//   repeat_list   a later "list_servers" (median of three)
//   first_change  the process's first "update_server", after the first list
//   later_change  later "update_server" calls (median of three)
//   idle_rss_mb   the program's resident size a second after the repeat lists
//
// Counters are medians over the iterations, in milliseconds (MB for memory).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/storage.hpp"
#include "headless_session.hpp"
#include "server/store.hpp"

namespace {

using namespace zentor;
using Clock = std::chrono::steady_clock;

server::Server make(int i) {
  server::Server s;
  s.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
  s.name = fmt::format("Server {}", i);
  s.address = fmt::format("node{}.example.com", i);
  s.port = 443;
  s.protocol = "vless";
  s.subscription_id = i % 5 == 0 ? std::nullopt : std::optional<std::string>(fmt::format("sub-{}", i % 20));
  s.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  s.tls = true;
  s.transport_type = "ws";
  s.sni = s.address;
  s.ws_path = "/ws";
  if (i % 3 != 0) s.ping = 20 + (i * 37) % 400;
  s.status = "available";
  s.added_at = "2026-12-17T06:10:23.123456+00:00";
  s.favorite = i < 3;
  return s;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs.empty() ? 0 : xs[xs.size() / 2];
}

double rss_mb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      status >> kb;
      return kb / 1024;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

void BM_FirstCalls(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/zentor-bench-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  const auto data = home / ".local/share/com.zentor.app";
  std::filesystem::create_directories(data);
  server::ServerStore store;
  store.servers.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) store.servers.push_back(make(i));
  if (!config::write_json(data / server::kServersFileName, store)) std::abort();
  auto changed = server::to_json(store.servers[static_cast<std::size_t>(count / 2)]);
  store = {};

  std::vector<double> first_list, repeat_list, first_change, later_change, idle_rss;
  int round = 0;
  for (auto _ : state) {
    bench::Headless headless(home);
    headless.call("get_config");
    auto t0 = Clock::now();
    auto line = headless.call_line("list_servers");
    first_list.push_back(ms_since(t0));
    std::vector<double> repeats;
    for (int i = 0; i < 3; ++i) {
      t0 = Clock::now();
      line = headless.call_line("list_servers");
      repeats.push_back(ms_since(t0));
    }
    benchmark::DoNotOptimize(line);
    line = {};
    repeat_list.push_back(median(repeats));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle_rss.push_back(rss_mb(headless.pid()));

    std::vector<double> changes;
    for (int i = 0; i < 4; ++i) {
      changed["name"] = fmt::format("Renamed {}", ++round);
      t0 = Clock::now();
      headless.call_line("update_server", {{"server", changed}});
      changes.push_back(ms_since(t0));
    }
    first_change.push_back(changes.front());
    later_change.push_back(median({changes.begin() + 1, changes.end()}));
    state.SetIterationTime(first_list.back() / 1000.0);
  }
  std::filesystem::remove_all(home);
  state.counters["first_list"] = median(first_list);
  state.counters["repeat_list"] = median(repeat_list);
  state.counters["first_change"] = median(first_change);
  state.counters["later_change"] = median(later_change);
  state.counters["idle_rss_mb"] = median(idle_rss);
}
BENCHMARK(BM_FirstCalls)
    ->Arg(10'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
