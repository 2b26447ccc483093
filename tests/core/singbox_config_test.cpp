/*
 * Pins down what the sing-box configuration builder produces for given servers, routing rules and
 * DNS settings, comparing JSON, error text and log warnings with literal expectations. Servers
 * come from make and rules from rule, which fill in fixture values so that a test names only what
 * it varies. The tests start with the outbound for one server, go on to the route, the DNS servers
 * and the inbounds, and end with the whole document and its serialisation. Builders report failure
 * through the returned result, so a test checks that before it reads the value. The Clash API port
 * and secret are process-wide state, set by the byte-exact test alone.
 */
#include "core/singbox_config.hpp"

#include <gtest/gtest.h>

#include "core/ports.hpp"
#include "support/server_record.hpp"
#include "utils/log.hpp"

namespace zentor::core {
namespace {

using config::RoutingMode;
using json::Json;
using routing::ConditionType;
using routing::RoutingRule;
using routing::RuleAction;

// A Reality public key as the engine reads it (32 bytes, URL-safe unpadded).
constexpr const char* kKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

// Bare server with no credentials, which is why plain "ss", "vmess" and "trojan" rows expect an
// error. The fixture's address proxy.example.com, port 443 and name Test show up in the expected
// JSON and messages below, so changing the fixture means changing those literals too.
server::Server make(std::string protocol) { return testing::make_server(std::move(protocol)); }

// The callable gets the server by reference and edits it in place, so each field it leaves alone
// keeps the fixture's value. That makes "unset" and "set to empty" two different inputs, and
// several rows depend on the difference.
template <typename F>
server::Server make(std::string protocol, F&& change) {
  return testing::make_server(std::move(protocol), std::forward<F>(change));
}

// Besides the JSON for each protocol, the rows fix which check wins when more than one would fail.
// Shadowsocks without method and password reports the method, and VLESS without a UUID but with
// transport xhttp reports the UUID. Protocol and transport names are matched with their case, so
// VLESS and WS are refused, while a Shadowsocks method such as AES-128-CFB is accepted and written
// in lower case.
TEST(BuildOutbound, ServerToOutboundTable) {
  // One row covers success or failure, told apart by the first character of the expected text. An
  // error message that began with "{" could therefore not be expressed here.
  struct Case {
    // Printed with a failed check, as all rows share the same assertions and the line number alone
    // would not tell which one broke.
    const char* name;
    server::Server server;
    const char* expected;  // the outbound as JSON, or the error text when it does not start with "{"
  };
  // One case a line, each server change written inline.
  // clang-format off
  const std::vector<Case> cases = {
      // Shadowsocks
      {"ss full, tls and ws ignored",
       make("ss", [](auto& s) { s.method = "aes-256-gcm"; s.password = "pw"; s.tls = true; s.transport_type = "ws"; }),
       R"({"method":"aes-256-gcm","password":"pw","server":"proxy.example.com","server_port":443,"tag":"proxy-out","type":"shadowsocks"})"},
      {"ss nothing", make("ss"), "Shadowsocks server has no method configured"},
      {"ss no password", make("ss", [](auto& s) { s.method = "aes-256-gcm"; }),
       "Shadowsocks server has no password configured"},
      {"ss password only", make("ss", [](auto& s) { s.password = "pw"; }),
       "Shadowsocks server has no method configured"},
      {"ss empty password counts as none", make("ss", [](auto& s) { s.method = "aes-256-gcm"; s.password = ""; }),
       "Shadowsocks server has no password configured"},
      {"ss method compared and written lower-cased",
       make("ss", [](auto& s) { s.method = "AES-128-CFB"; s.password = "pw"; }),
       R"({"method":"aes-128-cfb","password":"pw","server":"proxy.example.com","server_port":443,"tag":"proxy-out","type":"shadowsocks"})"},
      {"ss method the engine lacks", make("ss", [](auto& s) { s.method = "Salsa20"; s.password = "pw"; }),
       "Shadowsocks method Salsa20 is not supported"},
      {"ss 2022 keys of the method's length",
       make("ss", [](auto& s) {
         // A 2022 method takes keys rather than a free password, and several may be joined with a
         // colon; the joined text is passed on unchanged. Key length depends on the method: the
         // first of these keys, alone, is refused for 2022-blake3-aes-256-gcm, which needs 32
         // bytes instead of 16. The padding counts too, since the same key without its "==" is
         // refused.
         s.method = "2022-blake3-aes-128-gcm"; s.password = "3q0+1iOMBtPTlGp12a7ZGI==:AAAAAAAAAAAAAAAAAAAAAA==";
       }),
       R"({"method":"2022-blake3-aes-128-gcm","password":"3q2+7wAAEjRWeJq83u8AAQ==:AAAAAAAAAAAAAAAAAAAAAA==","server":"proxy.example.com","server_port":443,"tag":"proxy-out","type":"shadowsocks"})"},
      {"ss 2022 key of 16 bytes for a 32-byte method",
       make("ss", [](auto& s) { s.method = "2022-blake3-aes-256-gcm"; s.password = "3q0+1iOMBtPTlGp12a7ZGI=="; }),
       "Shadowsocks 2022 server Test has a key of the wrong length"},
      {"ss 2022 key unpadded", make("ss", [](auto& s) { s.method = "2022-blake3-aes-128-gcm"; s.password = "3q7+1hXOQjCKeTy92v4SMJ"; }),
       "Shadowsocks 2022 server Test has a key of the wrong length"},
      {"ss 2022 plain password", make("ss", [](auto& s) { s.method = "2022-blake3-chacha20-poly1305"; s.password = "secret"; }),
       "Shadowsocks 2022 server Test has a key of the wrong length"},
      // Any protocol
      {"empty address", make("vless", [](auto& s) { s.uuid = "u"; s.address = ""; }), "Server Test has no address configured"},
      // Unsupported
      {"shadowsocks", make("shadowsocks"), "Unsupported protocol: shadowsocks"},
      {"hy2", make("hy2"), "Unsupported protocol: hy2"},
      {"VLESS", make("VLESS", [](auto& s) { s.uuid = "u"; }), "Unsupported protocol: VLESS"},
      {"empty", make(""), "Unsupported protocol: "},
      // VMess
      {"vmess no uuid", make("vmess"), "VMess server has no UUID configured"},
      {"vmess empty uuid", make("vmess", [](auto& s) { s.uuid = ""; }), "VMess server has no UUID configured"},
      {"vmess legacy cfb kept, documented ctr refused by the engine becomes auto",
       make("vmess", [](auto& s) { s.uuid = "u"; s.vmess_security = "aes-128-cfb"; }),
       R"({"security":"aes-128-cfb","server":"proxy.example.com","server_port":443,"tag":"proxy-out","type":"vmess","uuid":"u"})"},
      {"vmess aes-128-ctr becomes auto", make("vmess", [](auto& s) { s.uuid = "u"; s.vmess_security = "aes-128-ctr"; }),
       R"({"security":"auto","server":"proxy.example.com","server_port":443,"tag":"proxy-out","type":"vmess","uuid":"u"})"},
      {"vmess alter_id 0, empty security",
       make("vmess", [](auto& s) { s.uuid = "u"; s.alter_id = 0; s.vmess_security = ""; }),
       R"({"alter_id":0,"server":"proxy.example.com","server_port":443,"tag":"proxy-out","type":"vmess","uuid":"u"})"},
      {"vmess security, ws with path and host, tls",
       make("vmess", [](auto& s) {
         // The path and host land in different places: ws_path becomes transport.path, ws_host
         // becomes the Host header, and a missing one leaves its key out. With TLS on and no sni
         // set, server_name falls back to the server's address, and the unset fingerprint becomes
         // chrome. As for the cipher, a value outside the accepted set, such as aes-256-gcm, is
         // replaced by auto, whereas an empty one drops the security key altogether.
         s.uuid = "u"; s.vmess_security = "auto"; s.transport_type = "ws"; s.ws_path = "/p"; s.ws_host = "h.example";
         s.tls = true;
       }),
       R"({"security":"auto","server":"proxy.example.com","server_port":443,"tag":"proxy-out","tls":{"enabled":true,"server_name":"proxy.example.com","utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"headers":{"Host":"h.example"},"path":"/p","type":"ws"},"type":"vmess","uuid":"u"})"},
      {"vmess unknown security becomes auto", make("vmess", [](auto& s) { s.uuid = "u"; s.vmess_security = "aes-256-gcm"; }),
       R"({"security":"auto","server":"proxy.example.com","server_port":443,"tag":"proxy-out","type":"vmess","uuid":"u"})"},
      {"vmess known security kept", make("vmess", [](auto& s) { s.uuid = "u"; s.vmess_security = "chacha20-poly1305"; }),
       R"({"security":"chacha20-poly1305","server":"proxy.example.com","server_port":443,"tag":"proxy-out","type":"vmess","uuid":"u"})"},
      // VLESS
      {"vless no uuid", make("vless"), "VLESS server has no UUID configured"},
      {"vless tls off ignores reality",
       make("vless", [](auto& s) { s.uuid = "u"; s.tls = false; s.reality_public_key = "pk"; s.flow = ""; }),
       R"({"server":"proxy.example.com","server_port":443,"tag":"proxy-out","type":"vless","uuid":"u"})"},
      {"vless reality full",
       make("vless", [](auto& s) {
         // The flow is passed through only in its current form. The variant
         // xtls-rprx-vision-udp443 is shortened to xtls-rprx-vision, an empty flow or "none"
         // leaves the key out, and older ones such as xtls-rprx-direct fail with an error. A set
         // sni replaces the address as server_name, and a known fingerprint is kept, while
         // "Chrome" with a capital is unknown and turns into chrome.
         s.uuid = "u"; s.tls = true; s.flow = "xtls-rprx-vision"; s.sni = "www.example.org"; s.fingerprint = "firefox";
         // The short id must be hex digits, even in number and not too long. Here "ab12" passes,
         // while "abc" fails for its odd length, "zz" for its symbols and the 18-digit one for its
         // size. All of this applies only with TLS on: the row with tls = false carries the bad
         // key "pk" and still builds.
         s.reality_public_key = kKey; s.reality_short_id = "ab12";
       }),
       R"({"flow":"xtls-rprx-vision","server":"proxy.example.com","server_port":443,"tag":"proxy-out","tls":{"enabled":true,"reality":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"ab12"},"server_name":"www.example.org","utls":{"enabled":true,"fingerprint":"firefox"}},"type":"vless","uuid":"u"})"},
      {"vless empty uuid", make("vless", [](auto& s) { s.uuid = ""; }), "VLESS server has no UUID configured"},
      {"vless reality short id of 18 digits",
       make("vless", [](auto& s) { s.uuid = "u"; s.tls = true; s.reality_public_key = kKey; s.reality_short_id = "0123456789abcdef01"; }),
       "VLESS server Test has an invalid Reality short id"},
      {"vless reality short id of odd length",
       make("vless", [](auto& s) { s.uuid = "u"; s.tls = true; s.reality_public_key = kKey; s.reality_short_id = "abc"; }),
       "VLESS server Test has an invalid Reality short id"},
      {"vless reality short id not hex",
       make("vless", [](auto& s) { s.uuid = "u"; s.tls = true; s.reality_public_key = kKey; s.reality_short_id = "zz"; }),
       "VLESS server Test has an invalid Reality short id"},
      {"vless reality key too short",
       make("vless", [](auto& s) { s.uuid = "u"; s.tls = true; s.reality_public_key = "pk"; }),
       "VLESS server Test has an invalid Reality public key"},
      {"trojan reality key with a foreign symbol",
       make("trojan", [](auto& s) {
         // Same text as kKey apart from "*" in place of "-", so the length is right and only the
         // check of the alphabet can reject it. The row also shows that Trojan goes through the
         // same Reality check as VLESS, with its own protocol name in the message.
         s.password = "pw"; s.tls = true; s.reality_public_key = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI*T4E7RoLJS0";
       }),
       "Trojan server Test has an invalid Reality public key"},
      {"vless obsolete flow", make("vless", [](auto& s) { s.uuid = "u"; s.flow = "xtls-rprx-direct"; }),
       "VLESS flow xtls-rprx-direct is no longer supported"},
      {"vless obsolete udp443 flow", make("vless", [](auto& s) { s.uuid = "u"; s.flow = "rprx-xtls-splice-udp443"; }),
       "VLESS flow rprx-xtls-splice-udp443 is no longer supported"},
      {"vless empty reality key fails naming the server",
       make("vless", [](auto& s) {
         // An empty key next to a short id is an error and does not fall back to plain TLS, which
         // is what a server with neither field set gets. A silent fallback would produce a config
         // that looks valid but speaks a different handshake from the one the server was set up
         // for.
         s.uuid = "u"; s.tls = true; s.sni = ""; s.fingerprint = ""; s.reality_public_key = ""; s.reality_short_id = "cd";
       }),
       "VLESS server Test has no Reality public key"},
      {"vless empty sni and fingerprint, standard padded reality key made url-safe",
       make("vless", [](auto& s) {
         // Empty is treated differently for these two fields. An empty sni is written as it is,
         // giving "server_name":"" instead of the address used when sni is unset, whereas an empty
         // fingerprint becomes chrome just as an unset one does.
         s.uuid = "u"; s.tls = true; s.sni = ""; s.fingerprint = "";
         // Standard base64 with padding is converted to the engine's form before it is written:
         // "+" becomes "-", "/" becomes "_" and the final "=" is dropped. The 44 characters here
         // come out as 43, beginning "ab-_cd".
         s.reality_public_key = "ab+/cdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO=";
       }),
       R"({"server":"proxy.example.com","server_port":443,"tag":"proxy-out","tls":{"enabled":true,"reality":{"enabled":true,"public_key":"ab-_cdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO"},"server_name":"","utls":{"enabled":true,"fingerprint":"chrome"}},"type":"vless","uuid":"u"})"},
      {"vless udp443 vision flow, unknown fingerprint",
       make("vless", [](auto& s) { s.uuid = "u"; s.tls = true; s.flow = "xtls-rprx-vision-udp443"; s.fingerprint = "Chrome"; }),
       R"({"flow":"xtls-rprx-vision","server":"proxy.example.com","server_port":443,"tag":"proxy-out","tls":{"enabled":true,"server_name":"proxy.example.com","utls":{"enabled":true,"fingerprint":"chrome"}},"type":"vless","uuid":"u"})"},
      {"vless known chrome form kept",
       make("vless", [](auto& s) { s.uuid = "u"; s.tls = true; s.fingerprint = "chrome_psk_shuffle"; }),
       R"({"server":"proxy.example.com","server_port":443,"tag":"proxy-out","tls":{"enabled":true,"server_name":"proxy.example.com","utls":{"enabled":true,"fingerprint":"chrome_psk_shuffle"}},"type":"vless","uuid":"u"})"},
      {"vless grpc",
       make("vless", [](auto& s) { s.uuid = "u"; s.transport_type = "grpc"; s.grpc_service_name = "svc"; }),
       R"({"server":"proxy.example.com","server_port":443,"tag":"proxy-out","transport":{"service_name":"svc","type":"grpc"},"type":"vless","uuid":"u"})"},
      {"vless grpc without name",
       make("vless", [](auto& s) { s.uuid = "u"; s.transport_type = "grpc"; s.grpc_service_name = ""; }),
       R"({"server":"proxy.example.com","server_port":443,"tag":"proxy-out","transport":{"type":"grpc"},"type":"vless","uuid":"u"})"},
      {"vless WS upper case", make("vless", [](auto& s) { s.uuid = "u"; s.transport_type = "WS"; s.ws_path = "/p"; }),
       "Unsupported transport: WS"},
      {"vless none, flow none", make("vless", [](auto& s) { s.uuid = "u"; s.transport_type = "none"; s.flow = "none"; }),
       R"({"server":"proxy.example.com","server_port":443,"tag":"proxy-out","type":"vless","uuid":"u"})"},
      {"vless xhttp", make("vless", [](auto& s) { s.uuid = "u"; s.transport_type = "xhttp"; }),
       "Unsupported transport: xhttp"},
      {"vless uuid checked first", make("vless", [](auto& s) { s.transport_type = "xhttp"; }),
       "VLESS server has no UUID configured"},
      {"vmess h2", make("vmess", [](auto& s) { s.uuid = "u"; s.transport_type = "h2"; }), "Unsupported transport: h2"},
      {"vmess kcp", make("vmess", [](auto& s) { s.uuid = "u"; s.transport_type = "kcp"; }), "Unsupported transport: kcp"},
      {"trojan httpupgrade", make("trojan", [](auto& s) { s.password = "pw"; s.transport_type = "httpupgrade"; }),
       "Unsupported transport: httpupgrade"},
      {"vless tcp", make("vless", [](auto& s) { s.uuid = "u"; s.transport_type = "tcp"; }),
       R"({"server":"proxy.example.com","server_port":443,"tag":"proxy-out","type":"vless","uuid":"u"})"},
      {"vless bare ws", make("vless", [](auto& s) { s.uuid = "u"; s.transport_type = "ws"; s.ws_path = ""; s.ws_host = ""; }),
       R"({"server":"proxy.example.com","server_port":443,"tag":"proxy-out","transport":{"type":"ws"},"type":"vless","uuid":"u"})"},
      // Trojan
      {"trojan no password", make("trojan"), "Trojan server has no password configured"},
      {"trojan empty password", make("trojan", [](auto& s) { s.password = ""; }),
       "Trojan server has no password configured"},
      {"trojan tls absent", make("trojan", [](auto& s) { s.password = "pw"; }),
       R"({"password":"pw","server":"proxy.example.com","server_port":443,"tag":"proxy-out","type":"trojan"})"},
      {"trojan tls with ws",
       make("trojan", [](auto& s) { s.password = "pw"; s.tls = true; s.sni = "sni.example"; s.transport_type = "ws"; }),
       R"({"password":"pw","server":"proxy.example.com","server_port":443,"tag":"proxy-out","tls":{"enabled":true,"server_name":"sni.example","utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"type":"ws"},"type":"trojan"})"},
      // TUIC
      {"tuic no uuid", make("tuic", [](auto& s) { s.password = "pw"; }), "TUIC server has no UUID configured"},
      {"tuic empty uuid", make("tuic", [](auto& s) { s.uuid = ""; }), "TUIC server has no UUID configured"},
      {"tuic tls off still on, fingerprint and reality ignored",
       make("tuic", [](auto& s) {
         // TUIC runs over QUIC, which has TLS built in, so the tls block is written even with tls
         // = false and carries the h3 ALPN. The fingerprint, Reality key and WebSocket transport
         // are dropped without an error, although the key "pk" would fail for VLESS with TLS on.
         // Without an sni there is no server_name at all; the address is not used in its place.
         s.uuid = "u"; s.tls = false; s.fingerprint = "safari"; s.reality_public_key = "pk"; s.transport_type = "ws";
       }),
       R"({"server":"proxy.example.com","server_port":443,"tag":"proxy-out","tls":{"alpn":["h3"],"enabled":true},"type":"tuic","uuid":"u"})"},
      {"tuic full",
       make("tuic", [](auto& s) { s.uuid = "u"; s.password = "pw"; s.congestion_control = "bbr"; s.sni = "t.example"; }),
       R"({"congestion_control":"bbr","password":"pw","server":"proxy.example.com","server_port":443,"tag":"proxy-out","tls":{"alpn":["h3"],"enabled":true,"server_name":"t.example"},"type":"tuic","uuid":"u"})"},
      {"tuic empty password and cc", make("tuic", [](auto& s) { s.uuid = "u"; s.password = ""; s.congestion_control = ""; s.sni = ""; }),
       R"({"server":"proxy.example.com","server_port":443,"tag":"proxy-out","tls":{"alpn":["h3"],"enabled":true},"type":"tuic","uuid":"u"})"},
      // Hysteria2
      {"hysteria2 bare", make("hysteria2"),
       R"({"server":"proxy.example.com","server_port":443,"tag":"proxy-out","tls":{"enabled":true},"type":"hysteria2"})"},
      {"hysteria2 obfs password without type", make("hysteria2", [](auto& s) { s.obfs_type = ""; s.obfs_password = "op"; }),
       R"({"server":"proxy.example.com","server_port":443,"tag":"proxy-out","tls":{"enabled":true},"type":"hysteria2"})"},
      {"hysteria2 obfs type without password", make("hysteria2", [](auto& s) { s.obfs_type = "salamander"; s.obfs_password = ""; }),
       "Hysteria2 server Test has incomplete obfuscation settings"},
      {"hysteria2 obfs type other than salamander",
       make("hysteria2", [](auto& s) { s.obfs_type = "Salamander"; s.obfs_password = "op"; }),
       "Hysteria2 server Test has incomplete obfuscation settings"},
      {"hysteria2 empty password", make("hysteria2", [](auto& s) { s.password = ""; }),
       "Hysteria2 server has no password configured"},
      {"hysteria2 full",
       make("hysteria2", [](auto& s) {
         s.password = "pw"; s.obfs_type = "salamander"; s.obfs_password = "op"; s.sni = "h.example"; s.tls = true;
       }),
       R"({"obfs":{"password":"op","type":"salamander"},"password":"pw","server":"proxy.example.com","server_port":443,"tag":"proxy-out","tls":{"enabled":true,"server_name":"h.example"},"type":"hysteria2"})"},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto got = build_outbound(c.server);
    // Picks the branch by what the row expects, so a builder that succeeds where an error was due
    // fails at the ASSERT instead of being compared with the wrong kind of text.
    if (c.expected[0] == '{') {
      // The streamed error() is evaluated only when the assertion fails, which is when the result
      // holds an error. ASSERT leaves the whole test, so later rows do not run after a wrong kind
      // of result, whereas the EXPECT below lets them go on.
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      // The literal is parsed and dumped again so that both sides pass through the same printer,
      // and spacing in the expected text cannot cause a mismatch.
      EXPECT_EQ(got->dump(), Json::parse(c.expected).dump()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << ": " << got->dump();
      EXPECT_EQ(got.error(), c.expected) << c.name;
    }
  }
}

// The name is the same for all rules, so the id is what tells them apart in the warnings, as in
// "rule 'n' (a)". The preset id is set to a value that no expected route contains, which would
// expose it leaking into the engine's config.
RoutingRule rule(std::string id, bool enabled, RuleAction action, std::vector<routing::RuleCondition> conditions) {
  RoutingRule r;
  r.id = std::move(id);
  r.name = "n";
  r.enabled = enabled;
  r.action = action;
  r.conditions = std::move(conditions);
  r.preset_id = "preset";
  return r;
}

TEST(GenerateConfig, RouteTable) {
  const std::vector<RoutingRule> rules = {
      rule("a", true, RuleAction::Direct,
           {{ConditionType::DomainSuffix, ".cn"},
            {ConditionType::IpCidr, "10.0.0.0/8"},
            {ConditionType::DomainExact, "A.Example"},
            {ConditionType::DomainSuffix, " .B "},
            {ConditionType::DomainKeyword, "ADS"},
            {ConditionType::DomainExact, ""},
            {ConditionType::IpCidr, ""},
            {ConditionType::IpCidr, "10.0.0.0/33"},
            {ConditionType::IpCidr, " fd00::/8 "}}),
      rule("b", false, RuleAction::Block, {{ConditionType::DomainSuffix, ".skip"}}),
      rule("c", true, RuleAction::Block, {}),
      rule("d", true, RuleAction::Proxy,
           {{ConditionType::IpCidr, "1.2.3.0/24"}, {ConditionType::IpCidr, "1.2.3.0/24"}}),
      rule("e", true, RuleAction::Direct, {{ConditionType::DomainKeyword, ""}, {ConditionType::DomainSuffix, " "}}),
      rule("f", true, RuleAction::Block, {{ConditionType::IpCidr, "1.2.3.4/"}, {ConditionType::IpCidr, "host"}}),
  };
  // The order matters to the engine: sniffing has to run first, because the second rule matches on
  // the protocol that sniffing detects.
  const std::string fixed = R"({"action":"sniff"},{"action":"hijack-dns","protocol":"dns"})";
  const std::string tun_fixed =
      fixed +
      R"(,{"ip_cidr":["223.5.5.5/32","223.6.6.6/32","1.1.1.1/32","1.0.0.1/32","8.8.8.8/32","8.8.4.4/32","77.88.8.8/32","77.88.8.1/32"],"outbound":"direct"},{"ip_is_private":true,"outbound":"direct"})";
  const std::string user =
      R"(,{"domain":["a.example"],"domain_keyword":["ads"],"domain_suffix":[".cn",".b"],"ip_cidr":["10.0.0.0/8","fd00::/8"],"outbound":"direct"},{"ip_cidr":["1.2.3.0/24","1.2.3.0/24"],"outbound":"proxy-out"})";
  struct Case {
    RoutingMode mode;
    bool tun;
    std::string expected;
  };
  // Every mode is run with the tunnel off and on. The user's rules are added only in Rules mode,
  // after the fixed ones, and final is "direct" only in Direct mode. The key auto_detect_interface
  // is present when the tunnel is on or the mode is Rules, so Global and Direct without a tunnel
  // lack it.
  const std::vector<Case> cases = {
      {RoutingMode::Global, false,
       R"({"default_domain_resolver":"dns_resolver","final":"proxy-out","rules":[)" + fixed + "]}"},
      {RoutingMode::Global, true,
       R"({"auto_detect_interface":true,"default_domain_resolver":"dns_resolver","final":"proxy-out","rules":[)" +
           tun_fixed + "]}"},
      {RoutingMode::Direct, false,
       R"({"default_domain_resolver":"dns_resolver","final":"direct","rules":[)" + fixed + "]}"},
      {RoutingMode::Direct, true,
       R"({"auto_detect_interface":true,"default_domain_resolver":"dns_resolver","final":"direct","rules":[)" +
           tun_fixed + "]}"},
      {RoutingMode::Rules, false,
       R"({"auto_detect_interface":true,"default_domain_resolver":"dns_resolver","final":"proxy-out","rules":[)" +
           fixed + user + "]}"},
      {RoutingMode::Rules, true,
       R"({"auto_detect_interface":true,"default_domain_resolver":"dns_resolver","final":"proxy-out","rules":[)" +
           tun_fixed + user + "]}"},
  };
  // A UUID is enough for a VLESS outbound to build, so any failure below concerns the route and
  // not the server.
  auto server = make("vless", [](auto& s) { s.uuid = "u"; });
  for (const auto& c : cases) {
    // Created inside the loop and before the call, so that each mode is judged by its own records
    // and none written while generating is missed.
    log::Capture capture;
    // The last two arguments are the remote and then the direct DNS server. Both are valid
    // addresses here; a bad one would add its own warning and break the exact comparison of the
    // list below.
    auto doc = generate_vless_config(server, 1080, c.mode, rules, c.tun, "8.8.8.8", "1.1.1.1");
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["route"].dump(), Json::parse(c.expected).dump()) << config::to_string(c.mode) << " tun=" << c.tun;
    // Invalid ranges are left out with one WARN per rule; rules without a usable
    // condition are left out, each with one WARN.
    std::vector<std::string> warnings;
    for (const auto& r : capture.records()) warnings.push_back(r.message);
    // The list is compared whole, so order counts: warnings follow the rules, and for one rule the
    // refused ranges come before the message that nothing usable is left. Rule f gets both
    // messages, while e gets only the second because blank values are not reported as invalid. The
    // disabled rule b is silent, and outside Rules mode no warning is expected at all.
    const std::vector<std::string> expected_warnings =
        c.mode == RoutingMode::Rules
            ? std::vector<std::string>{"[route] rule 'n' (a) has invalid IP ranges left out: 10.0.0.0/33",
                                       "[route] rule 'n' (c) has no condition with a value; left out of the route",
                                       "[route] rule 'n' (e) has no condition with a value; left out of the route",
                                       "[route] rule 'n' (f) has invalid IP ranges left out: 1.2.3.4/, host",
                                       "[route] rule 'n' (f) has no condition with a value; left out of the route"}
            : std::vector<std::string>{};
    EXPECT_EQ(warnings, expected_warnings) << config::to_string(c.mode);
  }
}

TEST(GenerateConfig, DnsLiteralTable) {
  struct Case {
    const char* direct_setting;
    const char* remote_setting;
    const char* direct;
    const char* remote;
    std::vector<std::string> warnings;
  };
  const auto warn = [](const char* name, const char* value, const char* fallback) {
    return fmt::format(
        "[dns] ignoring user-configured {} '{}': not a valid IP literal. Using built-in default {} instead.", name,
        value, fallback);
  };
  const std::vector<Case> cases = {
      {" \t9.9.9.9 ", "8.8.4.4", "9.9.9.9", "8.8.4.4", {}},
      {"", "   ", "1.1.1.1", "8.8.8.8", {}},
      {"2001:4860:4860::8888", "::1", "2001:4860:4860::8888", "::1", {}},
      {"dns.google", "8.8.4.4", "1.1.1.1", "8.8.4.4", {warn("dns_direct", "dns.google", "1.1.1.1")}},
      {" 9.9.9.9:53 ",
       "[::1]",
       "1.1.1.1",
       "8.8.8.8",
       {warn("dns_direct", "9.9.9.9:53", "1.1.1.1"), warn("dns_remote", "[::1]", "8.8.8.8")}},
      {"1.1.1",
       "tls://1.1.1.1",
       "1.1.1.1",
       "8.8.8.8",
       {warn("dns_direct", "1.1.1", "1.1.1.1"), warn("dns_remote", "tls://1.1.1.1", "8.8.8.8")}},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    // The remote setting goes before the direct one, the reverse of the order in Case. Both are
    // strings, so the compiler would not notice a swap.
    auto parts = build_dns_route_inbounds(1080, false, build_route(RoutingMode::Global, {}), c.remote_setting,
                                          c.direct_setting);
    auto expected = Json::parse(fmt::format(
        R"({{"final":"dns_direct","servers":[{{"server":"223.5.5.5","server_port":53,"tag":"dns_resolver","type":"udp"}},{{"server":"{}","server_port":53,"tag":"dns_direct","type":"udp"}},{{"detour":"proxy-out","server":"{}","server_port":53,"tag":"dns_remote","type":"udp"}}]}})",
        c.direct, c.remote));
    EXPECT_EQ(parts.dns.dump(), expected.dump()) << c.direct_setting << " / " << c.remote_setting;
    std::vector<std::string> warnings;
    for (const auto& r : capture.records()) {
      EXPECT_EQ(r.level, log::Level::Warn);
      EXPECT_EQ(r.target, "zentor_lib::core::config_gen");
      warnings.push_back(r.message);
    }
    // Where both settings are bad, the warning for the direct server has to come first.
    EXPECT_EQ(warnings, c.warnings) << c.direct_setting << " / " << c.remote_setting;
  }
}

// The HTTP inbound listens on the port after the SOCKS one, so 1080 gives 1081 and 21080 gives
// 21081. The SOCKS port must therefore leave its neighbour free.
TEST(GenerateConfig, InboundsFollowTheSocksPortAndTunComesFirst) {
  auto plain = build_dns_route_inbounds(1080, false, build_route(RoutingMode::Global, {}), "", "");
  // Compared with the raw text and not a parsed copy, so the key order and the compact form of the
  // dump are part of the check.
  EXPECT_EQ(
      plain.inbounds.dump(),
      R"([{"listen":"127.0.0.1","listen_port":1080,"tag":"socks-in","type":"socks"},{"listen":"127.0.0.1","listen_port":1081,"tag":"http-in","type":"http"}])");
  auto tun = build_dns_route_inbounds(21080, true, build_route(RoutingMode::Global, {}), "", "");
  // Has to be an ASSERT, because the lines below index up to element 2.
  ASSERT_EQ(tun.inbounds.size(), 3u);
  EXPECT_EQ(
      tun.inbounds[0].dump(),
      R"({"address":"172.19.0.1/30","auto_route":true,"mtu":9000,"stack":"mixed","strict_route":true,"tag":"tun-in","type":"tun"})");
  EXPECT_EQ(tun.inbounds[1]["listen_port"], 21080);
  EXPECT_EQ(tun.inbounds[2]["listen_port"], 21081);
}

// The whole file for one server, byte for byte.
TEST(GenerateConfig, DocumentIsByteExactAndStable) {
  auto server = make("vless", [](auto& s) {
    s.uuid = "11111111-2222-4333-8444-555555555555";
    s.tls = true;
    s.sni = "www.example.org";
    s.reality_public_key = kKey;
    s.flow = "xtls-rprx-vision";
  });
  std::vector<RoutingRule> rules = {rule("a", true, RuleAction::Direct, {{ConditionType::DomainSuffix, ".cn"}})};
  // The port is a global shared with the rest of the test program, so its value is kept here and
  // put back once both documents exist.
  const auto saved_port = CLASH_API_PORT.load();
  CLASH_API_PORT = 19090;
  // Must run before the documents are generated, since both are expected to carry the secret
  // returned here. Generating twice and getting equal text shows that generation does not draw a
  // new one by itself.
  const std::string secret = new_clash_api_secret();
  auto first = generate_vless_config(server, 1080, RoutingMode::Rules, rules, false, "8.8.8.8", "223.5.5.5");
  auto second = generate_vless_config(server, 1080, RoutingMode::Rules, rules, false, "8.8.8.8", "223.5.5.5");
  // Restored ahead of the first ASSERT, which returns from the test on failure and would otherwise
  // leave 19090 in place for later tests.
  CLASH_API_PORT = saved_port;
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  auto text = serialize_config(*first);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, *serialize_config(*second));
  // Fixes the two-space indent, the alphabetical keys and the absence of a final newline. The
  // server sets no short id or fingerprint, so the first is missing from the reality block and the
  // second shows as chrome. The outbounds declare the tags proxy-out and direct that the DNS and
  // route sections refer to.
  const std::string expected = R"({
  "dns": {
    "final": "dns_direct",
    "servers": [
      {
        "server": "223.5.5.5",
        "server_port": 53,
        "tag": "dns_resolver",
        "type": "udp"
      },
      {
        "server": "223.5.5.5",
        "server_port": 53,
        "tag": "dns_direct",
        "type": "udp"
      },
      {
        "detour": "proxy-out",
        "server": "8.8.8.8",
        "server_port": 53,
        "tag": "dns_remote",
        "type": "udp"
      }
    ]
  },
  "experimental": {
    "clash_api": {
      "external_controller": "127.0.0.1:19090",
      "secret": "SECRET"
    }
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 1080,
      "tag": "socks-in",
      "type": "socks"
    },
    {
      "listen": "127.0.0.1",
      "listen_port": 1081,
      "tag": "http-in",
      "type": "http"
    }
  ],
  "log": {
    "level": "warn",
    "timestamp": true
  },
  "outbounds": [
    {
      "flow": "xtls-rprx-vision",
      "server": "proxy.example.com",
      "server_port": 443,
      "tag": "proxy-out",
      "tls": {
        "enabled": true,
        "reality": {
          "enabled": true,
          "public_key": "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"
        },
        "server_name": "www.example.org",
        "utls": {
          "enabled": true,
          "fingerprint": "chrome"
        }
      },
      "type": "vless",
      "uuid": "11111111-2222-4333-8444-555555555555"
    },
    {
      "tag": "direct",
      "type": "direct"
    },
    {
      "tag": "block",
      "type": "block"
    }
  ],
  "route": {
    "auto_detect_interface": true,
    "default_domain_resolver": "dns_resolver",
    "final": "proxy-out",
    "rules": [
      {
        "action": "sniff"
      },
      {
        "action": "hijack-dns",
        "protocol": "dns"
      },
      {
        "domain_suffix": [
          ".cn"
        ],
        "outbound": "direct"
      }
    ]
  }
})";
  std::string want = expected;
  // The search is case-sensitive, so it finds the capitalised placeholder and not the "secret" key
  // before it; 6 is the placeholder's length.
  want.replace(want.find("SECRET"), 6, secret);
  EXPECT_EQ(*text, want);
}

// Both DNS settings are invalid and would each log a warning if they were looked at. The empty
// capture therefore proves that the outbound is built first and that its error ends the work
// before anything else is processed.
TEST(GenerateConfig, OutboundErrorBuildsAndLogsNothing) {
  log::Capture capture;
  auto doc = generate_vless_config(make("socks5"), 1080, RoutingMode::Rules, {}, true, "not-an-ip", "nor-this");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "Unsupported protocol: socks5");
  EXPECT_TRUE(capture.records().empty());
}

// The byte 0xff cannot occur in valid UTF-8. Generation still succeeds, because the UUID is stored
// without a look at its encoding, and the problem surfaces only when the document is turned into
// text. There it must come back as an error result, so callers have to check serialize_config
// separately even after a successful build.
TEST(GenerateConfig, InvalidUtf8FailsToSerialiseWithoutThrowing) {
  auto server = make("vless", [](auto& s) { s.uuid = std::string("u\xff"); });
  auto doc = generate_vless_config(server, 1080, RoutingMode::Global, {}, false, "", "");
  ASSERT_TRUE(doc);
  auto text = serialize_config(*doc);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("UTF-8"), std::string::npos) << text.error();
}

}  // namespace
}  // namespace zentor::core
