// The engine error-output classifier over 100,000 lines of a realistic mix:
// coloured INFO lines, success hints, WARN and ERROR lines. No FATAL lines (each
// would copy a file) and no failure hints (they would change the monitor).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/engine_log.hpp"
#include "core/upstream_monitor.hpp"
#include "utils/log.hpp"

namespace {

using namespace zentor;

// Times two steps of handling the engine's error output: classifying a prepared list of lines one
// by one, and stripping the colour codes from a single line. The classifier gets a host that runs
// posted work at once on the calling thread and drops what is delivered, so it needs neither a
// main loop nor a receiver. Lines, host and an empty log sink are set up before the timed loop.
class BenchApp final : public host::Host {
 public:
  void post_main(std::function<void()> fn) override { fn(); }

 protected:
  void deliver(std::string_view, const nlohmann::json&) override {}
};

std::vector<std::string> bench_lines() {
  // The last entry doubles its backslashes, so it carries the four characters \x1b as text where
  // the coloured entries above it carry the escape byte.
  const std::vector<std::string> kinds = {
      "+0000 2026-01-01 10:00:00 \x1b[36mINFO\x1b[0m [1234567 0ms] inbound/socks[socks-in]: inbound connection from "
      "127.0.0.1:51234",
      "+0000 2026-01-01 10:00:00 \x1b[36mINFO\x1b[0m [1234567 12ms] outbound/vless[proxy-out]: outbound connection to "
      "www.example.org:443",
      "+0000 2026-01-01 10:00:00 \x1b[33mWARN\x1b[0m [1234567 0ms] dns: cache miss for example.net",
      "+0000 2026-01-01 10:00:00 \x1b[31mERROR\x1b[0m [1234567 3ms] inbound/http[http-in]: read: connection reset",
      "+0000 2026-01-01 10:00:00 \\x1b[36mINFO\\x1b[0m [1234567 0ms] router: match[0] => proxy-out",
  };
  std::vector<std::string> lines;
  lines.reserve(100'000);
  // The kinds take turns, 20,000 lines of each: i = 7 gives 7 % 5 = 2, the WARN line.
  for (int i = 0; i < 100'000; ++i) lines.push_back(kinds[static_cast<std::size_t>(i) % kinds.size()]);
  return lines;
}

void BM_Classify100kLines(benchmark::State& state) {
  log::install(log::Filter::info(), [](const log::Record&) {});
  BenchApp app;
  auto lines = bench_lines();
  for (auto _ : state) {
    for (const auto& line : lines) core::log_singbox_stderr_line(line, app);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
  core::upstream_monitor::reset(app, false);
}
BENCHMARK(BM_Classify100kLines)->Unit(benchmark::kMillisecond);

void BM_StripControlSequences(benchmark::State& state) {
  const std::string line =
      "+0000 2026-01-01 10:00:00 \x1b[36mINFO\x1b[0m [1234567 12ms] outbound/vless[proxy-out]: outbound connection "
      "to www.example.org:443";
  for (auto _ : state) benchmark::DoNotOptimize(core::strip_control_sequences(line));
}
BENCHMARK(BM_StripControlSequences);

}  // namespace
