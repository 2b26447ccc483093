// The atomic store with a large document: 10,000 servers in "servers.json".
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "config/storage.hpp"
#include "server/store.hpp"
#include "utils/log.hpp"

namespace {

namespace fs = std::filesystem;
using zentor::server::Server;
using zentor::server::ServerStore;

// Builds the same records for the same count, so the benchmarks here all work on equal data. The
// index goes into the id, name and address, and into the port and ping by remainder, which keeps
// ports within 443 to 1442 and pings within 20 to 319.
ServerStore make_store(int count) {
  ServerStore store;
  for (int i = 0; i < count; ++i) {
    Server s;
    // Both varying groups are the index in hex, padded to full width: 9,999 gives
    // 0000270f-0000-4000-8000-00000000270f.
    s.id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
    // The arrow is outside ASCII, so the text handling also meets multi-byte characters.
    s.name = fmt::format("Server {} \u2192 node", i);
    s.address = fmt::format("node{}.example.com", i);
    s.port = static_cast<std::uint16_t>(443 + i % 1000);
    s.protocol = "vless";
    s.subscription_id = "sub-1";
    s.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    s.tls = true;
    s.transport_type = "ws";
    s.sni = s.address;
    s.ws_path = "/ray";
    s.ping = 20 + i % 300;
    s.status = "available";
    s.added_at = "2026-01-01T00:00:00+00:00";
    store.servers.push_back(std::move(s));
  }
  return store;
}

// A temporary directory that lasts as long as the object; its destructor deletes it with
// everything the benchmark wrote there.
struct Folder {
  fs::path dir;
  Folder() {
    // An array rather than a pointer to a literal, because mkdtemp overwrites the X characters in
    // place.
    char tmpl[] = "/tmp/zentor-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    zentor::log::install(zentor::log::Filter::info(), nullptr);  // measure the store, not the log
  }
  ~Folder() { fs::remove_all(dir); }
};

void BM_WriteServers10k(benchmark::State& state) {
  Folder folder;
  auto store = make_store(10'000);
  auto path = folder.dir / "servers.json";
  for (auto _ : state) {
    // Every pass saves the same store to the same path, so after the first one it replaces an
    // existing file.
    auto r = zentor::config::write_json(path, store);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  // Measured while the folder still exists; as each save has the same content, the final size
  // times the iterations gives the total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_WriteServers10k)->Unit(benchmark::kMillisecond);

void BM_ReadServers10k(benchmark::State& state) {
  Folder folder;
  auto path = folder.dir / "servers.json";
  // The file is saved once, outside the timed loop.
  if (!zentor::config::write_json(path, make_store(10'000))) state.SkipWithError("setup save failed");
  for (auto _ : state) {
    auto r = zentor::config::read_json<ServerStore>(path);
    // The count is checked too, so a read that lost records is not timed as a good one.
    if (!r || r->servers.size() != 10'000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_ReadServers10k)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The two halves of a durable change at 10,000 servers that are not the disk:
// copying the kept records and writing the document's text.
void BM_CopyServers10k(benchmark::State& state) {
  auto store = make_store(10'000);
  for (auto _ : state) {
    // The copy is destroyed at the end of each pass, so freeing its records is timed along with
    // copying them.
    auto copy = store;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyServers10k)->Unit(benchmark::kMillisecond);

void BM_PrettyTextServers10k(benchmark::State& state) {
  auto store = make_store(10'000);
  for (auto _ : state) {
    // The text stays in memory, so comparing this with the write benchmark hints at what the file
    // work costs.
    auto text = zentor::server::pretty_text(store);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PrettyTextServers10k)->Unit(benchmark::kMillisecond);

}  // namespace
