// The server store with 10,000 stored servers: every operation reads and
// parses the whole file, and every writer rewrites it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "config/storage.hpp"
#include "server/store.hpp"

namespace {

using namespace zentor;

class BenchApp final : public host::Host {
 public:
  void post_main(std::function<void()> fn) override { fn(); }

 protected:
  void deliver(std::string_view, const nlohmann::json&) override {}
};

server::Server make(int i) {
  server::Server s;
  s.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
  s.name = "Server " + std::to_string(i);
  s.address = "node" + std::to_string(i) + ".example.com";
  s.port = 443;
  s.protocol = "vless";
  s.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  s.tls = true;
  s.transport_type = "ws";
  s.sni = s.address;
  s.ws_path = "/ws";
  s.status = "available";
  s.added_at = "2026-12-17T06:10:23.123456+00:00";
  return s;
}

// A private data folder holding 10,000 servers for the whole run.
struct Fixture {
  BenchApp app;
  int next = 10'000;
  std::string home = (std::filesystem::temp_directory_path() / "zentor-bench-XXXXXX").string();
  Fixture() {
    if (::mkdtemp(home.data()) == nullptr) std::abort();
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    server::ServerStore store;
    for (int i = 0; i < 10'000; ++i) store.servers.push_back(make(i));
    auto dir = config::ensure_data_dir(app);
    if (!dir || !config::write_json(*dir / server::kServersFileName, store)) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListServers(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto list = server::list_servers(f.app);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListServers)->Unit(benchmark::kMillisecond);

void BM_MutateServer(benchmark::State& state) {
  auto& f = fixture();
  auto id = make(5'000).id;
  std::uint64_t ping = 0;
  for (auto _ : state) {
    auto r = server::mutate_server(f.app, id, [&](server::Server& s) { server::set_probe_success(s, ++ping); });
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_MutateServer)->Unit(benchmark::kMillisecond);

void BM_AddServer(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto s = make(f.next++);
    auto r = server::add_server(f.app, s);
    if (!r) state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    (void)server::delete_server(f.app, s.id);  // keep the store at 10,000
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddServer)->Unit(benchmark::kMillisecond);

}  // namespace
