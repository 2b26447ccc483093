// Detecting and parsing subscription feeds: 1,000 servers in each layout, and
// a feed of the fetcher's full 10 MiB in which only the first 1,000 servers
// are kept.
#include <string>

#include <benchmark/benchmark.h>

#include "subscription/parser.hpp"
#include "utils/base64.hpp"

namespace {

using zentor::subscription::SubscriptionFormat;

// Times format detection and parsing together on feeds made in memory. Builders write the same
// kind of numbered servers as a link list, a SIP008 document or an engine configuration, and the
// link list is also wrapped in Base64. Every benchmark hands its finished text to one shared loop
// with the format and server count it expects, so building and encoding stay off the clock.
std::string links(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = std::to_string(i);
    const auto host = "node" + n + ".example.com";
    if (i % 2 == 0) {
      out += "vless://b831381d-6324-4d53-ad4f-8cda48b3ab12@" + host +
             ":443?encryption=none&security=reality&sni=www.example.org&fp=chrome"
             "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179&type=tcp&flow=xtls-rprx-vision"
             "#%F0%9F%87%BA%F0%9F%87%B8%20US%20" +
             n + "\r\n";
    } else {
      out += "trojan://p%40ss" + n + "@" + host + ":443?sni=" + host + "&type=ws&path=%2Fws#Trojan+" + n + "\r\n";
    }
  }
  return out;
}

std::string sip008(std::size_t count) {
  std::string out = R"({"version":1,"servers":[)";
  for (std::size_t i = 0; i < count; ++i) {
    // The comma goes before each entry but the first, so the array stays valid JSON even for a
    // count of 0.
    if (i) out += ",";
    out += R"({"id":")" + std::to_string(i) + R"(","remarks":"Node )" + std::to_string(i) + R"(","server":"node)" +
           std::to_string(i) + R"(.example.com","server_port":8388,"password":"secret-password-)" + std::to_string(i) +
           R"(","method":"chacha20-ietf-poly1305","plugin":"","plugin_opts":""})";
  }
  return out + "]}";
}

// Entries can end with a comma because the direct outbound closes the list. That one and the
// leading selector are not proxy servers, so the expected count leaves them out.
std::string singbox(std::size_t count) {
  std::string out = R"({"log":{"level":"info"},"outbounds":[{"type":"selector","tag":"proxy","outbounds":[]},)";
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = std::to_string(i);
    out += R"({"type":"vless","tag":"VL )" + n + R"(","server":"node)" + n +
           R"(.example.com","server_port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b3ab12",)"
           R"("flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"www.example.org",)"
           R"("utls":{"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":true,)"
           R"("public_key":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc","short_id":"6ba85179"}}},)";
  }
  return out + R"({"type":"direct","tag":"direct"}]})";
}

// Checks each result inside the loop, so a feed that is misdetected, rejected or parsed to another
// number of servers stops the run with an error instead of giving a misleading time.
void run(benchmark::State& state, const std::string& feed, SubscriptionFormat expected, std::size_t servers) {
  for (auto _ : state) {
    const auto format = zentor::subscription::detect_format(feed);
    auto parsed = zentor::subscription::parse_subscription(feed, format);
    if (format != expected || !parsed || parsed->servers.size() != servers) {
      state.SkipWithError("unexpected parse result");
      break;
    }
    benchmark::DoNotOptimize(parsed);
  }
  // The rate counts the feed as delivered, so for Base64 it is the encoded length, about a third
  // more than the links.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
}

void BM_UrlList1000(benchmark::State& state) { run(state, links(1000), SubscriptionFormat::UrlList, 1000); }
void BM_Base64List1000(benchmark::State& state) {
  run(state, zentor::base64::encode(links(1000)), SubscriptionFormat::Base64, 1000);
}
void BM_Sip008_1000(benchmark::State& state) { run(state, sip008(1000), SubscriptionFormat::Sip008, 1000); }
void BM_SingboxJson1000(benchmark::State& state) { run(state, singbox(1000), SubscriptionFormat::SingboxJson, 1000); }
// The largest feed the fetcher delivers, about 40,000 links: all are read
// (one bad line would fail the feed), 1,000 are kept.
void BM_UrlListFullTenMiB(benchmark::State& state) {
  std::string feed = links(1000);
  // Whole blocks are appended while they fit, so the feed ends at or just under 10,485,760 bytes
  // and never in the middle of a link.
  const std::string more = links(1000);
  while (feed.size() + more.size() <= 10 * 1024 * 1024) feed += more;
  run(state, feed, SubscriptionFormat::UrlList, 1000);
}

BENCHMARK(BM_UrlList1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64List1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sip008_1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingboxJson1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UrlListFullTenMiB)->Unit(benchmark::kMillisecond);

}  // namespace
