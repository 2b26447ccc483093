// Stored values against the engine's own `check`: every server either yields a
// document the engine accepts or is refused by the program in its own words,
// and the stand-in engine passes and refuses exactly what the engine does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/singbox_config.hpp"
#include "support/engine_server.hpp"
#include "support/server_record.hpp"
#include "support/test_engine.hpp"
#include "tools/engine/engine_harness.hpp"

namespace zentor::testing {
namespace {

using nlohmann::json;

// Any well-formed UUID will do; rows that are not about the id use it, so an empty or malformed id
// cannot decide their outcome.
constexpr const char* kUuid = "bf000d23-0752-40b4-affe-68f7707a9661";
// URL-safe Base64 without padding, the form in which the document has to carry a Reality public
// key.
constexpr const char* kKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
constexpr const char* kKey16 = "3q7+1hXOQjCKeTy92v4SMJ==";
// The same key as kKey in standard Base64: "+" stands where kKey has "-", and "=" is appended.
// Comparing the document with kKey therefore proves the rewriting.
constexpr const char* kKey32 = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI+T4E7RoLJS0=";

// Takes the callable as a template parameter, so each row can pass its own lambda and name just
// the fields it cares about.
template <typename F>
server::Server make(std::string protocol, F&& change) {
  return make_server(std::move(protocol), std::forward<F>(change));
}

// Both ends of the path a stored value takes: generate() turns a record into a document, check()
// hands a document to an engine. A test may alter the document in between, which is how values the
// program itself would refuse still reach an engine.
class EngineCheck : public SandboxTest {
 protected:
  // The engine's verdict on a document: its exit status and what it said.
  engine::RunResult check(const json& document, const std::filesystem::path& program) {
    // One fixed path, overwritten by each call, so checks in a test must run one after another.
    auto path = sandbox_.home() / "config.json";
    engine::write_file(path, document.dump(2));
    // Colour is off so that the engine's error text stays readable in the failure messages that
    // quote it.
    return engine::run_engine(sandbox_.home(), {"check", "-c", path.string(), "--disable-color"}, {}, program);
  }
  // A refusal comes back as a null document and its reason is lost; the table test calls the
  // generator directly because it compares that reason.
  json generate(const server::Server& s, const std::vector<routing::RoutingRule>& rules = {}) {
    // Rules mode, because the caller's routing rules are what the rule test looks at.
    auto doc = core::generate_vless_config(s, 20000, config::RoutingMode::Rules, rules, false, "", "");
    return doc ? json::parse(doc->dump()) : json();
  }
};

// One table of stored server values and what connecting makes of them: the
// value the document carries (and the shipped engine accepts the document), or
// the program's own refusal before any engine runs. Checked by the real engine
// where the build ships it, by the stand-in otherwise.
TEST_F(EngineCheck, ServerValuesRunOrAreRefusedInPlainWords) {
  struct Case {
    const char* name;
    server::Server server;
    const char* at;  // JSON pointer into the document; empty for a refusal
    json value;      // the value there (null: the key is absent), or the refusal text
  };
  // The valid UUID is set before the change runs, so a change can still replace it: the "empty
  // vless uuid" row depends on this order.
  auto vless = [](auto change) {
    return make("vless", [&](server::Server& s) {
      s.uuid = kUuid;
      change(s);
    });
  };
  // Everything but the key and the short id is fixed and valid, so a refusal can be pinned on one
  // of those two.
  auto reality = [](const char* key, const char* short_id) {
    return make("vless", [&](server::Server& s) {
      s.uuid = kUuid;
      s.tls = true;
      s.reality_public_key = key;
      s.reality_short_id = short_id;
    });
  };
  auto ss = [](const char* method, const char* password) {
    return make("ss", [&](server::Server& s) {
      s.method = method;
      s.password = password;
    });
  };
  auto hy2 = [](const char* type, const char* password) {
    return make("hysteria2", [&](server::Server& s) {
      s.password = "pw";
      s.obfs_type = type;
      s.obfs_password = password;
    });
  };
  auto vmess = [](const char* security) {
    return make("vmess", [&](server::Server& s) {
      s.uuid = kUuid;
      s.vmess_security = security;
    });
  };
  // Near misses are treated differently by protocol. An unknown or upper-case VMess security falls
  // back to "auto", while an upper-case Shadowsocks method is lower-cased and an unknown one
  // refused. A Reality short id may have 16 hex digits (8 bytes), but not 18 (9 bytes) or an odd
  // count such as "abc". A VLESS flow of "none" leaves the key out, and the vision flow loses its
  // "-udp443" suffix, whereas the older flows are refused with or without it.
  std::vector<Case> cases = {
      {"vmess aes-128-cfb", vmess("aes-128-cfb"), "/outbounds/0/security", "aes-128-cfb"},
      {"vmess zero", vmess("zero"), "/outbounds/0/security", "zero"},
      {"vmess aes-128-ctr", vmess("aes-128-ctr"), "/outbounds/0/security", "auto"},
      {"vmess AES-128-GCM", vmess("AES-128-GCM"), "/outbounds/0/security", "auto"},
      {"reality 16-digit short id", reality(kKey, "0123456789abcdef"), "/outbounds/0/tls/reality/short_id",
       "0123456789abcdef"},
      {"reality standard padded key", reality(kKey32, "ab"), "/outbounds/0/tls/reality/public_key", kKey},
      {"reality 18-digit short id", reality(kKey, "0123456789abcdef01"), "",
       "VLESS server Test has an invalid Reality short id"},
      {"reality odd short id", reality(kKey, "abc"), "", "VLESS server Test has an invalid Reality short id"},
      {"reality short key", reality("jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI", "ab"), "",
       "VLESS server Test has an invalid Reality public key"},
      {"ss upper-case method", ss("AES-256-GCM", "pw"), "/outbounds/0/method", "aes-256-gcm"},
      {"ss bf-cfb", ss("bf-cfb", "pw"), "", "Shadowsocks method bf-cfb is not supported"},
      {"ss table", ss("table", "pw"), "", "Shadowsocks method table is not supported"},
      {"ss 2022 two keys", ss("2022-blake3-aes-128-gcm", "3q7+1hXOQjCKeTy92v4SMJ==:3q7+1hXOQjCKeTy92v4SMJ=="),
       "/outbounds/0/method", "2022-blake3-aes-128-gcm"},
      {"ss 2022 short key", ss("2022-blake3-aes-256-gcm", kKey16), "",
       "Shadowsocks 2022 server Test has a key of the wrong length"},
      {"hysteria2 salamander", hy2("salamander", "op"), "/outbounds/0/obfs/type", "salamander"},
      {"hysteria2 obfs without password", hy2("salamander", ""), "",
       "Hysteria2 server Test has incomplete obfuscation settings"},
      {"hysteria2 unknown obfs", hy2("xplus", "op"), "", "Hysteria2 server Test has incomplete obfuscation settings"},
      {"vless flow none", vless([](auto& s) { s.flow = "none"; }), "/outbounds/0/flow", nullptr},
      {"vless vision udp443", vless([](auto& s) { s.flow = "xtls-rprx-vision-udp443"; }), "/outbounds/0/flow",
       "xtls-rprx-vision"},
      {"vless xtls-rprx-splice", vless([](auto& s) { s.flow = "xtls-rprx-splice"; }), "",
       "VLESS flow xtls-rprx-splice is no longer supported"},
      {"vless xtls-rprx-direct-udp443", vless([](auto& s) { s.flow = "xtls-rprx-direct-udp443"; }), "",
       "VLESS flow xtls-rprx-direct-udp443 is no longer supported"},
      {"empty address", vless([](auto& s) { s.address = ""; }), "", "Server Test has no address configured"},
      {"empty vless uuid", vless([](auto& s) { s.uuid = ""; }), "", "VLESS server has no UUID configured"},
      {"empty vmess uuid", make("vmess", [](auto& s) { s.uuid = ""; }), "", "VMess server has no UUID configured"},
      {"empty tuic uuid", make("tuic", [](auto& s) { s.uuid = ""; }), "", "TUIC server has no UUID configured"},
      {"empty trojan password", make("trojan", [](auto& s) { s.password = ""; }), "",
       "Trojan server has no password configured"},
      {"empty hysteria2 password", make("hysteria2", [](auto& s) { s.password = ""; }), "",
       "Hysteria2 server has no password configured"},
  };
  // Every method the engine has passes its check as written.
  for (const char* method : {"none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                             "xchacha20-ietf-poly1305", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",
                             "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf", "xchacha20"}) {
    // The method serves as row name, input and expected value at once: it must come out unchanged.
    cases.push_back({method, ss(method, "pw"), "/outbounds/0/method", method});
  }
  // Apart from the loop above, since a 2022 method takes a Base64 key of a set length instead of a
  // free password like "pw". This 16-byte key fits here and is refused for the aes-256 method in
  // the table.
  cases.push_back({"2022-blake3-aes-128-gcm", ss("2022-blake3-aes-128-gcm", kKey16), "/outbounds/0/method",
                   "2022-blake3-aes-128-gcm"});
  for (const char* method : {"2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    // Both of these methods need 32 bytes, hence the longer key.
    cases.push_back({method, ss(method, kKey32), "/outbounds/0/method", method});
  }

  const auto engine_used = shipped_engine();
  for (const auto& c : cases) {
    // Global mode with no rules leaves the server record as the one thing that differs between
    // rows.
    auto doc = core::generate_vless_config(c.server, 20000, config::RoutingMode::Global, {}, false, "", "");
    // As a JSON pointer the empty string would name the whole document, which no row asks for, so
    // it is free to mark a refusal.
    if (std::string(c.at).empty()) {
      // Has to be an ASSERT: error() may be read only when there is no document. A row that fails
      // here ends the test, and later rows do not run.
      ASSERT_FALSE(doc) << c.name;
      // The full text is compared, so rewording a refusal in the program means changing its row
      // too.
      EXPECT_EQ(doc.error(), c.value.get<std::string>()) << c.name;
      continue;
    }
    // Guards the dereference below. The streamed doc.error() is evaluated only when the assertion
    // fails, so it is not touched for a good document.
    ASSERT_TRUE(doc) << c.name << ": " << doc.error();
    auto document = json::parse(doc->dump());
    const json::json_pointer at(c.at);
    // The key itself must be missing; one that is present but holds null fails as well.
    if (c.value.is_null()) {
      EXPECT_FALSE(document.contains(at)) << c.name;
    } else {
      // The null default turns a missing key into an ordinary mismatch instead of an exception, so
      // the remaining rows still run.
      EXPECT_EQ(document.value(at, json()), c.value) << c.name;
    }
    // The right value alone is not enough: the whole document has to pass, including for rows that
    // expect a key to be absent.
    auto verdict = check(document, engine_used);
    EXPECT_EQ(verdict.status, 0) << c.name << ": " << verdict.err;
  }
}

// A domain rule matches what users mean whatever case they typed, and a range
// stored before ranges were checked no longer stops the whole document.
TEST_F(EngineCheck, RuleValuesAreWrittenAsTheEngineMatchesThem) {
  routing::RoutingRule rule;
  rule.id = "r";
  rule.name = "mixed";
  rule.action = routing::RuleAction::Block;
  // One value to trim and lower-case, one to drop (an IPv4 prefix ends at 32, so /33 is
  // impossible), and one valid range that shows the rest of the rule survives the drop.
  rule.conditions = {{routing::ConditionType::DomainSuffix, " Upper.TEST "},
                     {routing::ConditionType::IpCidr, "10.0.0.0/33"},
                     {routing::ConditionType::IpCidr, "10.1.0.0/16"}};
  auto doc = generate(make("trojan", [](auto& s) { s.password = "pw"; }), {rule});
  EXPECT_EQ(doc["route"]["rules"].back(),
            json({{"domain_suffix", {"upper.test"}}, {"ip_cidr", {"10.1.0.0/16"}}, {"outbound", "block"}}));
  auto verdict = check(doc, shipped_engine());
  EXPECT_EQ(verdict.status, 0) << verdict.err;
}

// The same documents through the real engine's check and the stand-in's: the
// same verdict for each.
TEST_F(EngineCheck, StandinAcceptsWhatTheEngineAccepts) {
  if (!ships_real_engine()) GTEST_SKIP() << "this build ships the stand-in engine (no Go): nothing to compare with";
  // A valid document to start from; each case changes one place in its own copy, so a differing
  // verdict points to that change.
  const auto base = generate(make("vless", [](auto& s) { s.uuid = kUuid; }));
  // Writes the engine's TLS object directly, unlike the record helper of the same name in the
  // table test, so short ids the program refuses still reach both engines.
  auto reality = [](const char* key, const char* short_id) {
    return json{{"enabled", true},
                {"server_name", "zentor.test"},
                {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                {"reality", {{"enabled", true}, {"public_key", key}, {"short_id", short_id}}}};
  };
  struct Case {
    const char* name;
    const char* at;  // JSON pointer of the proxy outbound's field
    json value;
  };
  std::vector<Case> cases = {
      {"empty server address", "/outbounds/0/server", ""},
      {"port 0", "/outbounds/0/server_port", 0},
      {"empty vless uuid", "/outbounds/0/uuid", ""},
      {"vless uuid that is no UUID", "/outbounds/0/uuid", "my-user"},
      {"vless flow vision", "/outbounds/0/flow", "xtls-rprx-vision"},
      {"vless flow splice", "/outbounds/0/flow", "xtls-rprx-splice"},
      {"vless flow udp443", "/outbounds/0/flow", "xtls-rprx-vision-udp443"},
      {"reality 16-digit short id", "/outbounds/0/tls", reality(kKey, "0123456789abcdef")},
      {"reality odd short id", "/outbounds/0/tls", reality(kKey, "abc")},
      {"reality 18-digit short id (the engine panics)", "/outbounds/0/tls", reality(kKey, "0123456789abcdef01")},
      {"reality padded key", "/outbounds/0/tls", reality(kKey32, "ab")},
      {"reality without uTLS",
       "/outbounds/0/tls",
       {{"enabled", true}, {"reality", {{"enabled", true}, {"public_key", kKey}}}}},
      {"ip_cidr address", "/route/rules/2", {{"ip_cidr", {"10.0.0.1", "2001:db8::1"}}, {"outbound", "direct"}}},
      {"ip_cidr mapped", "/route/rules/2", {{"ip_cidr", {"::ffff:10.0.0.0/104"}}, {"outbound", "direct"}}},
      {"ip_cidr /33", "/route/rules/2", {{"ip_cidr", {"10.0.0.0/33"}}, {"outbound", "direct"}}},
      {"ip_cidr /08", "/route/rules/2", {{"ip_cidr", {"10.0.0.0/08"}}, {"outbound", "direct"}}},
      {"ip_cidr leading zero", "/route/rules/2", {{"ip_cidr", {"010.0.0.0/8"}}, {"outbound", "direct"}}},
  };
  auto outbound = [](json fields) {
    // TUIC and Hysteria2 run over QUIC, which needs TLS. Since this helper always adds it, the
    // "tuic without TLS" row spells out its object by hand.
    if (fields["type"] == "tuic" || fields["type"] == "hysteria2") {
      fields["tls"] = {{"enabled", true}, {"server_name", "zentor.test"}};
    }
    fields["tag"] = "proxy-out";
    fields["server"] = "proxy.example.com";
    fields["server_port"] = 443;
    return fields;
  };
  // Replaces the outbound as a whole, so no VLESS field of the base document is left behind in
  // another protocol's outbound.
  struct Whole {
    const char* name;
    json outbound;
  };
  std::vector<Whole> outbounds = {
      {"tuic uuid in braces", outbound({{"type", "tuic"}, {"uuid", std::string("{") + kUuid + "}"}})},
      {"tuic urn uuid", outbound({{"type", "tuic"}, {"uuid", std::string("urn:uuid:") + kUuid}})},
      {"tuic uuid that is no UUID", outbound({{"type", "tuic"}, {"uuid", "my-user"}})},
      {"tuic without TLS",
       json{{"type", "tuic"}, {"tag", "proxy-out"}, {"server", "h"}, {"server_port", 1}, {"uuid", kUuid}}},
      {"vmess id that is no UUID", outbound({{"type", "vmess"}, {"uuid", "my-user"}})},
      {"hysteria2 gecko", outbound({{"type", "hysteria2"}, {"obfs", {{"type", "gecko"}, {"password", "op"}}}})},
      {"hysteria2 obfs without password", outbound({{"type", "hysteria2"}, {"obfs", {{"type", "salamander"}}}})},
      {"ss 2022 unpadded key",
       outbound(
           {{"type", "shadowsocks"}, {"method", "2022-blake3-aes-128-gcm"}, {"password", "3q7+1hXOQjCKeTy92v4SMJ"}})},
      {"ss 2022 padded key",
       outbound({{"type", "shadowsocks"}, {"method", "2022-blake3-aes-128-gcm"}, {"password", kKey16}})},
  };
  for (const char* security :
       {"auto", "none", "zero", "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305", "aes-128-ctr", "aes-256-gcm"}) {
    // Includes "aes-128-ctr", which the program would have written as "auto"; here it reaches the
    // engines as it stands.
    outbounds.push_back({security, outbound({{"type", "vmess"}, {"uuid", kUuid}, {"security", security}})});
  }
  for (const char* method : {"aes-128-gcm", "xchacha20", "rc4-md5", "bf-cfb", "camellia-128-cfb", "des-cfb", "rc4",
                             "salsa20", "table", "AES-128-GCM"}) {
    // Several of these, such as "bf-cfb" and "table", are refused by the program before any engine
    // runs, so only a handwritten outbound can test them.
    outbounds.push_back({method, outbound({{"type", "shadowsocks"}, {"method", method}, {"password", "pw"}})});
  }

  auto compare = [&](const std::string& name, const json& document) {
    auto real = check(document, shipped_engine());
    auto standin = check(document, standin_engine());
    EXPECT_EQ(standin.status == 0, real.status == 0) << name << "\nengine: " << real.status << " " << real.err
                                                     << "\nstand-in: " << standin.status << " " << standin.err;
  };
  for (const auto& c : cases) {
    auto doc = base;
    // Indexing by pointer creates the key if the base document lacks it, so a row can add a field
    // as well as replace one.
    doc[json::json_pointer(c.at)] = c.value;
    compare(c.name, doc);
  }
  for (const auto& c : outbounds) {
    auto doc = base;
    // Index 0 is the proxy outbound, the same place the pointers in the first table refer to.
    doc["outbounds"][0] = c.outbound;
    compare(c.name, doc);
  }
}

}  // namespace
}  // namespace zentor::testing
