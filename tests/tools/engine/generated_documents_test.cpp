// Documents the program generates from stored values that the engine refuses
// as they are: after the generator's mending they pass the engine's `check`,
// while the stored value written unchanged is refused.
#include <gtest/gtest.h>

#include "core/singbox_config.hpp"
#include "support/server_record.hpp"
#include "tools/engine/engine_harness.hpp"

namespace zentor::testing::engine {
namespace {

using routing::ConditionType;

// A stored server with a valid UUID, changed by `change`.
template <typename F>
server::Server make(std::string protocol, F&& change) {
  auto s = make_server(std::move(protocol), std::forward<F>(change));
  if (!s.uuid) s.uuid = "bf000d23-0752-40b4-affe-68f7707a9661";
  return s;
}
server::Server make(std::string protocol) {
  return make(std::move(protocol), [](auto&) {});
}

class GeneratedDocuments : public SandboxTest {
 protected:
  RunResult check(const json& document) {
    auto path = sandbox_.home() / "config.json";
    write_file(path, document.dump(2));
    return run_engine(sandbox_.home(), {"check", "-c", path.string(), "--disable-color"});
  }
  json generate(const server::Server& s, const std::vector<routing::RoutingRule>& rules = {}) {
    auto doc = core::generate_vless_config(s, 20000, config::RoutingMode::Rules, rules, false, "", "");
    EXPECT_TRUE(doc) << doc.error();
    return doc ? json::parse(doc->dump()) : json();
  }
};

TEST_F(GeneratedDocuments, MendedValuesPassWhereTheStoredOnesAreRefused) {
  const std::string key = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI+T4E7RoLJS0=";
  struct Case {
    const char* name;
    server::Server server;
    json::json_pointer raw_at;  // where the stored value goes back in
    json raw;
    const char* refusal;  // part of the engine's FATAL line for the raw value
  };
  const std::vector<Case> cases = {
      {"unknown uTLS fingerprint",
       make("vless",
            [](auto& s) {
              s.tls = true;
              s.fingerprint = "chrome_999";
            }),
       "/outbounds/0/tls/utls/fingerprint"_json_pointer, "chrome_999", "unknown uTLS fingerprint"},
      {"standard padded Reality key",
       make("vless",
            [&](auto& s) {
              s.tls = true;
              s.reality_public_key = key;
            }),
       "/outbounds/0/tls/reality/public_key"_json_pointer, key, "illegal base64 data"},
      {"VMess security the engine's documentation names but its code refuses",
       make("vmess", [](auto& s) { s.vmess_security = "aes-128-ctr"; }), "/outbounds/0/security"_json_pointer,
       "aes-128-ctr", "unknown security"},
      {"vision flow for UDP 443", make("vless", [](auto& s) { s.flow = "xtls-rprx-vision-udp443"; }),
       "/outbounds/0/flow"_json_pointer, "xtls-rprx-vision-udp443", "unknown flow"},
  };
  for (const auto& c : cases) {
    auto doc = generate(c.server);
    auto mended = check(doc);
    EXPECT_EQ(mended.status, 0) << c.name << ": " << mended.err;
    doc[c.raw_at] = c.raw;
    auto raw = check(doc);
    EXPECT_EQ(raw.status, 1) << c.name;
    EXPECT_NE(raw.err.find(c.refusal), std::string::npos) << c.name << ": " << raw.err;
  }
  // TUIC's TLS with ALPN h3 passes as it is.
  EXPECT_EQ(check(generate(make("tuic"))).status, 0);
}

TEST_F(GeneratedDocuments, RulesWithEmptyValuesPass) {
  auto rule = [](std::string id, std::vector<routing::RuleCondition> conditions) {
    routing::RoutingRule r;
    r.id = std::move(id);
    r.name = "rule " + r.id;
    r.enabled = true;
    r.action = routing::RuleAction::Direct;
    r.conditions = std::move(conditions);
    return r;
  };
  const std::vector<routing::RoutingRule> rules = {
      rule("a", {{ConditionType::DomainExact, ""}, {ConditionType::DomainSuffix, "a.test"}}),
      rule("b", {{ConditionType::IpCidr, ""}, {ConditionType::DomainKeyword, ""}}),
      rule("c", {}),
  };
  auto doc = generate(make("vless"), rules);
  auto r = check(doc);
  EXPECT_EQ(r.status, 0) << r.err;
  // The head rules, then the one rule with a value left.
  ASSERT_EQ(doc["route"]["rules"].size(), 3u);
  EXPECT_EQ(doc["route"]["rules"][2], json({{"domain_suffix", {"a.test"}}, {"outbound", "direct"}}));

  doc["route"]["rules"][2]["domain"] = {""};
  auto raw = check(doc);
  EXPECT_EQ(raw.status, 1);
  EXPECT_NE(raw.err.find("domain: empty item is not allowed"), std::string::npos) << raw.err;
}

}  // namespace
}  // namespace zentor::testing::engine
