// Generating and serialising the engine document for a VLESS Reality server
// with 50 user rules in routing mode rules.
#include <benchmark/benchmark.h>

#include "core/singbox_config.hpp"

namespace {

using namespace zentor;

// Times turning one fixed server and a generated rule list into the engine's configuration, first
// as a document alone, then as a document and its text. Each benchmark builds its inputs once
// before the loop, so every iteration works on the same data. The two calls also differ in their
// boolean argument, so the gap between the results is not the cost of serialising alone.
server::Server bench_server() {
  server::Server s;
  s.id = "bench";
  s.name = "Bench";
  s.address = "proxy.example.com";
  s.port = 443;
  s.protocol = "vless";
  s.uuid = "11111111-2222-4333-8444-555555555555";
  s.tls = true;
  s.sni = "www.example.org";
  s.reality_public_key = "pk";
  s.reality_short_id = "ab12";
  s.flow = "xtls-rprx-vision";
  s.status = "available";
  s.added_at = "2026-01-01T00:00:00+00:00";
  return s;
}

std::vector<routing::RoutingRule> bench_rules() {
  std::vector<routing::RoutingRule> rules;
  for (int i = 0; i < 50; ++i) {
    routing::RoutingRule r;
    r.id = "rule-" + std::to_string(i);
    r.name = r.id;
    // Rules 0, 7, 14 and so on up to 49 are disabled, which leaves 42 of the 50 enabled.
    r.enabled = i % 7 != 0;
    r.action = static_cast<routing::RuleAction>(i % 3);
    for (int k = 0; k < 4; ++k) {
      r.conditions.push_back({static_cast<routing::ConditionType>(k), k == 3
                                                                          ? "10." + std::to_string(i) + ".0.0/16"
                                                                          : "site" + std::to_string(i) + ".example"});
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

void BM_GenerateConfig50Rules(benchmark::State& state) {
  auto server = bench_server();
  auto rules = bench_rules();
  for (auto _ : state) {
    auto doc = core::generate_vless_config(server, 1080, config::RoutingMode::Rules, rules, false, "8.8.8.8",
                                           "223.5.5.5");
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_GenerateConfig50Rules);

void BM_GenerateAndSerialize50Rules(benchmark::State& state) {
  auto server = bench_server();
  auto rules = bench_rules();
  for (auto _ : state) {
    auto doc = core::generate_vless_config(server, 1080, config::RoutingMode::Rules, rules, true, "8.8.8.8",
                                           "223.5.5.5");
    auto text = core::serialize_config(*doc);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GenerateAndSerialize50Rules);

}  // namespace
