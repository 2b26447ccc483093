// Parsing 1,000 share links of mixed schemes, as a large pasted batch or a
// feed would bring them.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/links.hpp"
#include "utils/base64.hpp"

namespace {

// Each pass appends exactly one link, so i counts the links already made and i % 6 picks the
// scheme in rotation. With a count of 1,000, remainders 0 to 3 come up 167 times each and 4 and 5
// come up 166 times. The number n goes into the host, except in the last case, and into the label,
// so no two links are the same text.
std::vector<std::string> mixed_links(std::size_t count) {
  std::vector<std::string> links;
  links.reserve(count);
  for (std::size_t i = 0; links.size() < count; ++i) {
    const auto n = std::to_string(i);
    const auto host = "node" + n + ".example.com";
    switch (i % 6) {
      case 0:
        // The UUID's last group needs twelve digits: eight are fixed and 1000 + i % 9000 stays
        // within 1000 to 9999, so i = 6 ends it in 8cda48b31006.
        links.push_back("vless://b831381d-6324-4d53-ad4f-8cda48b3" + std::to_string(1000 + i % 9000) + "@" + host +
                        ":443?encryption=none&security=reality&sni=www.example.org&fp=chrome"
                        "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179&type=tcp&flow=xtls-rprx-vision"
                        "#%F0%9F%87%BA%F0%9F%87%B8%20US%20" +
                        n);
        break;
      case 1:
        // The whole JSON object is encoded, name and host included, so nothing after the scheme is
        // readable before decoding.
        links.push_back("vmess://" +
                        zentor::base64::encode(R"({"v":"2","ps":"HK )" + n + R"(","add":")" + host +
                                               R"(","port":443,"id":"a3482e88-686a-4a58-8126-99c9df64b7bf",)"
                                               R"("aid":0,"scy":"auto","net":"ws","host":"cdn.example.com",)"
                                               R"("path":"/ray","tls":"tls","sni":"cdn.example.com"})"));
        break;
      case 2:
        links.push_back("ss://" + zentor::base64::encode("chacha20-ietf-poly1305:pass" + n) + "@" + host +
                        ":8388/?plugin=obfs-local%3Bobfs%3Dhttp#SS%20" + n);
        break;
      case 3:
        // The password's "@" is written as %40, so the only bare "@" is the one before the host.
        links.push_back("trojan://p%40ss" + n + "@" + host + ":443?sni=" + host + "&type=ws&path=%2Fws&host=" + host +
                        "#Trojan+" + n);
        break;
      case 4:
        links.push_back("tuic://c1e6dbe2-f417-4890-994c-9ee15b926597:secret" + n + "@" + host +
                        ":443?congestion_control=bbr&sni=" + host + "&alpn=h3#TUIC%20" + n);
        break;
      default:
        // The host is an IPv6 literal, bracketed to keep its colons apart from the port's. The
        // decimal digits of i serve as its last group: i = 995 gives [2001:db8::995].
        links.push_back("hy2://auth" + n + "@[2001:db8::" + std::to_string(i % 65535) +
                        "]:8443?obfs=salamander&obfs-password=op&sni=" + host + "#HY2%20" + n);
        break;
    }
  }
  return links;
}

void BM_ParseThousandMixedLinks(benchmark::State& state) {
  // Built once before the loop, so making the links is not timed.
  const auto links = mixed_links(1000);
  for (auto _ : state) {
    std::size_t ok = 0;
    for (const auto& link : links) ok += zentor::server::parse_link(link).has_value() ? 1 : 0;
    // One rejected link marks the run as an error, since a parser that gives up early would
    // otherwise look fast.
    if (ok != links.size()) state.SkipWithError("a link failed to parse");
    benchmark::DoNotOptimize(ok);
  }
  // An item is one link, so the reported rate is links per second, not batches.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * links.size()));
}
BENCHMARK(BM_ParseThousandMixedLinks)->Unit(benchmark::kMillisecond);

}  // namespace
