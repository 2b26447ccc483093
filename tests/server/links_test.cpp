// Share links of every scheme: real-looking links to the exact fields, and
// every error text in the order the parsers check.
#include <regex>

#include <gtest/gtest.h>

#include "server/links.hpp"
#include "support/parsed_server_text.hpp"
#include "utils/base64.hpp"

namespace zentor::server {
namespace {

using testing::describe;

// The parsed part of a stored server (what parse_link copies from a link).
ParsedServer parsed_part(const Server& s) {
  ParsedServer p;
  p.name = s.name;
  p.address = s.address;
  p.port = s.port;
  p.protocol = s.protocol;
  p.uuid = s.uuid;
  p.tls = s.tls;
  p.transport_type = s.transport_type;
  p.sni = s.sni;
  p.fingerprint = s.fingerprint;
  p.flow = s.flow;
  p.ws_path = s.ws_path;
  p.ws_host = s.ws_host;
  p.grpc_service_name = s.grpc_service_name;
  p.reality_public_key = s.reality_public_key;
  p.reality_short_id = s.reality_short_id;
  p.password = s.password;
  p.method = s.method;
  p.vmess_security = s.vmess_security;
  p.alter_id = s.alter_id;
  p.obfs_type = s.obfs_type;
  p.obfs_password = s.obfs_password;
  p.congestion_control = s.congestion_control;
  return p;
}

struct LinkCase {
  std::string link;
  ParsedServer expected;
};

void expect_links(const std::vector<LinkCase>& cases) {
  for (const auto& c : cases) {
    auto server = parse_link(c.link);
    ASSERT_TRUE(server.has_value()) << c.link << "\n" << server.error();
    EXPECT_EQ(describe(parsed_part(*server)), describe(c.expected)) << c.link;
  }
}

void expect_errors(const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [link, error] : cases) {
    auto server = parse_link(link);
    ASSERT_FALSE(server.has_value()) << link;
    EXPECT_EQ(server.error(), error) << link;
  }
}

constexpr auto make = testing::make_parsed;

std::string vmess(const std::string& json, bool pad = true) {
  return "vmess://" + base64::encode(json, pad ? base64::Padding::Canonical : base64::Padding::None);
}

std::string b64(const std::string& text) { return base64::encode(text); }

TEST(ParseLink, DispatchesByExactPrefixAfterTrimming) {
  const std::string unsupported =
      "Unsupported link format. Supported: vless://, vmess://, trojan://, ss://, hysteria2://, hy2://, tuic://";
  expect_errors({
      {"VLESS://id@example.com:443", unsupported},
      {"", unsupported},
      {" \t\r\n", unsupported},
      {"http://example.com/", unsupported},
      {"socks5://u:p@example.com:1080", unsupported},
      {"\xEF\xBB\xBFvless://id@example.com:443", unsupported},  // a byte-order mark is not white space
      {"ss://", "SS legacy: missing method:password separator"},
  });
  auto trimmed = parse_link("\t  vless://id@example.com:443 \r\n\xE2\x80\xA8");
  ASSERT_TRUE(trimmed) << trimmed.error();
  EXPECT_EQ(trimmed->address, "example.com");
  // hy2:// and hysteria2:// reach the same parser.
  EXPECT_EQ(parse_link("hy2://pw@example.com:443")->protocol, "hysteria2");
  EXPECT_EQ(parse_link("hysteria2://pw@example.com:443")->protocol, "hysteria2");
}

TEST(ParseLink, NewServerRecord) {
  auto a = parse_link("trojan://secret@example.com:443");
  auto b = parse_link("trojan://secret@example.com:443");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(
      std::regex_match(a->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a->id;
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->status, "available");
  EXPECT_FALSE(a->favorite);
  EXPECT_EQ(a->ping, std::nullopt);
  EXPECT_EQ(a->url_test_latency, std::nullopt);
  EXPECT_EQ(a->subscription_id, std::nullopt);
  EXPECT_TRUE(std::regex_match(a->added_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")))
      << a->added_at;

  auto feed = to_server(make("ss", "h", 1, "n"), std::string("sub-1"));
  EXPECT_EQ(feed.subscription_id, "sub-1");
}

TEST(VlessLinks, Fields) {
  auto reality = make("vless", "example.com", 443, "My+Server \xF0\x9F\x87\xBA\xF0\x9F\x87\xB8");
  reality.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  reality.tls = true;
  reality.transport_type = "tcp";
  reality.sni = "www.microsoft.com";
  reality.fingerprint = "chrome";
  reality.flow = "xtls-rprx-vision";
  reality.reality_public_key = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";
  reality.reality_short_id = "6ba85179e30d4fc2";

  auto ws = make("vless", "[2001:db8::1]", 8443, "[2001:db8::1]");
  ws.uuid = "id";
  ws.tls = true;
  ws.transport_type = "ws";
  ws.ws_path = "/ws?ed=2048";
  ws.ws_host = "cdn.example.com";
  ws.sni = "";

  auto grpc = make("vless", "Edge.Example", 65535, "Edge.Example");
  grpc.uuid = "a-b";  // credentials are percent-decoded
  grpc.tls = false;
  grpc.transport_type = "grpc";
  grpc.grpc_service_name = "svc name";

  auto caps = make("vless", "h.example", 1, "h.example");
  caps.uuid = "id";
  caps.tls = false;
  caps.transport_type = "WS";

  auto bare_reality = make("vless", "h.example", 2, "h.example");
  bare_reality.uuid = "id";
  bare_reality.tls = true;
  bare_reality.transport_type = "ws";

  auto xtls = make("vless", "h.example", 3, "h.example");
  xtls.uuid = "id";
  xtls.tls = false;

  expect_links({
      {"vless://b831381d-6324-4d53-ad4f-8cda48b30811@example.com:443?encryption=none&security=reality"
       "&sni=www.microsoft.com&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2"
       "&type=tcp&flow=xtls-rprx-vision#My+Server%20%F0%9F%87%BA%F0%9F%87%B8",
       reality},
      {"vless://id@[2001:DB8:0::1]:8443?type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example.com&security=tls&sni=", ws},
      {"vless://a%2Db@Edge.Example:65535?type=grpc&serviceName=svc+name&security=none&path=/ignored#", grpc},
      {"vless://id@h.example:1?type=WS&path=/p&host=x", caps},
      {"vless://id@h.example:2?security=reality&type=ws&type=grpc", bare_reality},
      {"vless://id@h.example:3?security=xtls&sid=1", xtls},
  });
}

TEST(VlessLinks, FeedLineDecodesPlusInTheName) {
  auto line = parse_vless_url("vless://id@h.example:443#My+Server%21");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->name, "My Server!");
  EXPECT_EQ(parse_vless_url("vless://id@h.example:443#").value().name, "h.example");
  EXPECT_EQ(parse_vless_url("vless://@h.example:443").error(), "Missing UUID in VLESS URL: vless://@h.example:443");
}

TEST(VlessLinks, ErrorsInOrder) {
  EXPECT_EQ(parse_vless_link("VLESS://id@h:1").error(), "Link must start with vless://");
  EXPECT_EQ(parse_vless_link("vless:/").error(), "Link must start with vless://");
  expect_errors({
      {"vless://id@example.com:70000", "Invalid VLESS URL 'vless://id@example.com:70000': invalid port number"},
      {"vless://id@[2001:db8::1:443", "Invalid VLESS URL 'vless://id@[2001:db8::1:443': invalid IPv6 address"},
      {"vless://id@:443", "Invalid VLESS URL 'vless://id@:443': empty host"},
      {"vless://id@exa mple.com:443", "Invalid VLESS URL 'vless://id@exa mple.com:443': invalid domain character"},
      {"vless://@example.com", "Missing UUID in VLESS URL: vless://@example.com"},
      {"vless://:pw@example.com:443", "Missing UUID in VLESS URL: vless://:pw@example.com:443"},
      {"vless://example.com:443", "Missing UUID in VLESS URL: vless://example.com:443"},
      {"vless://id@example.com?type=ws", "Missing port in VLESS URL: vless://id@example.com?type=ws"},
  });
}

TEST(VmessLinks, Fields) {
  auto ws = make("vmess", "hk.example.com", 443, "HK 01");
  ws.uuid = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  ws.alter_id = 0;
  ws.vmess_security = "aes-128-gcm";
  ws.tls = true;
  ws.sni = "sni.example";
  ws.fingerprint = "chrome";
  ws.transport_type = "ws";
  ws.ws_path = "/ray";
  ws.ws_host = "cdn.example";

  auto text_numbers = make("vmess", "1.2.3.4", 8443, "1.2.3.4");
  text_numbers.uuid = "u";
  text_numbers.alter_id = 64;
  text_numbers.vmess_security = "chacha20-poly1305";
  text_numbers.tls = false;

  auto grpc = make("vmess", "g.example", 4464, "g.example");
  grpc.uuid = "u";
  grpc.alter_id = 0;
  grpc.vmess_security = "auto";
  grpc.tls = true;
  grpc.transport_type = "grpc";
  grpc.grpc_service_name = "svc";

  auto h2 = make("vmess", "h.example", 80, "h.example");
  h2.uuid = "u";
  h2.alter_id = 0;
  h2.vmess_security = "auto";
  h2.tls = false;
  h2.transport_type = "h2";  // kept, so that connecting can refuse it

  expect_links({
      {vmess(R"({"v":"2","ps":"HK 01","add":"hk.example.com","port":443,"id":"a3482e88-686a-4a58-8126-99c9df64b7bf",)"
             R"("aid":0,"scy":"aes-128-gcm","net":"ws","type":"none","host":"cdn.example","path":"/ray",)"
             R"("tls":"tls","sni":"sni.example","fp":"chrome"})"),
       ws},
      // Ports and alter ids written as decimal texts; the cipher from "security" over "scy".
      {vmess(R"({"add":"1.2.3.4","port":"8443","id":"u","aid":"64","security":"chacha20-poly1305",)"
             R"("scy":"none","tls":"","ps":""})",
             false),
       text_numbers},
      // Low 16 bits of a large port; the gRPC service name comes from "path".
      {vmess(R"({"add":"g.example","port":70000,"id":"u","net":"grpc","path":"svc","host":"x","tls":"reality"})"),
       grpc},
      {vmess(R"({"add":"h.example","port":80,"id":"u","net":"h2","path":"/p","host":"x","ps":7,"sni":null})"), h2},
  });
}

TEST(VmessLinks, ErrorsInOrder) {
  const std::string incomplete = "Incomplete VMess config: address/port/uuid missing";
  EXPECT_EQ(parse_vmess_url("vmess:/").error(), "Not a vmess:// URL");
  // The payload is decoded as it stands: a line break is a bad symbol.
  EXPECT_EQ(parse_vmess_url("vmess://e30=\n").error(), "VMess base64 decode error: Invalid symbol 10, offset 4.");
  expect_errors({
      {"vmess://ab-d", "VMess base64 decode error: Invalid symbol 45, offset 2."},
      {"vmess://e30=#name", "VMess base64 decode error: Invalid symbol 61, offset 3."},
      {"vmess://" + b64("\xFF{}"),
       "VMess decoded content is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"vmess://" + b64("{\"add\":"), "VMess JSON parse error: syntax error at line 1 column 7"},
      {"vmess://" + b64("[1,2]"), incomplete},
      {vmess(R"({"add":"h","port":"44 3","id":"u"})"), incomplete},
      {vmess(R"({"add":"h","port":65536,"id":"u"})"), incomplete},
      // A port given as text is read as written, never wrapped to 16 bits.
      {vmess(R"({"add":"h","port":"70000","id":"u"})"), incomplete},
      {vmess(R"({"add":"h","port":"65536","id":"u"})"), incomplete},
      {vmess(R"({"add":"h","port":"0","id":"u"})"), incomplete},
      {vmess(R"({"add":"h","port":-443,"id":"u"})"), incomplete},
      {vmess(R"({"add":"h","port":443.0,"id":"u"})"), incomplete},
      {vmess(R"({"add":"","port":443,"id":"u"})"), incomplete},
      {vmess(R"({"add":"h","port":443,"id":""})"), incomplete},
  });
}

TEST(ShadowsocksLinks, Fields) {
  auto sip002 = make("ss", "1.2.3.4", 8388, "Tokyo #1");
  sip002.method = "aes-256-gcm";
  sip002.password = "pass:word";

  auto plugin = make("ss", "example.com", 8388, "example.com");
  plugin.method = "chacha20-ietf-poly1305";
  plugin.password = "pw";

  auto url_safe = make("ss", "example.com", 443, "");
  url_safe.method = "aes-128-gcm";
  url_safe.password = "~~~>>>???";

  auto plain_2022 = make("ss", "example.com", 443, "2022");
  plain_2022.method = "2022-blake3-aes-256-gcm";
  plain_2022.password = "YctPZ6U7xPPcU+gp3u+fZf2Z8eSZjjKk+bcOxB+RmJWI=";

  auto v6 = make("ss", "2001:db8::2", 8388, "2001:db8::2");
  v6.method = "aes-256-gcm";
  v6.password = "";

  // Legacy form: the host follows the last at sign, so a password may hold
  // one; a line end after the payload is no part of the port.
  auto legacy = make("ss", "example.com", 8388, "legacy");
  legacy.method = "aes-256-gcm";
  legacy.password = "p@ss";
  auto legacy_v6 = make("ss", "2001:db8::3", 8388, "2001:db8::3");
  legacy_v6.method = "m";
  legacy_v6.password = "@";

  auto empty_host = make("ss", "", 8388, "");
  empty_host.method = "m";
  empty_host.password = "p";

  const std::string url_safe_info = base64::encode("aes-128-gcm:~~~>>>???", base64::Padding::None,
                                                   base64::Alphabet::UrlSafe);
  ASSERT_NE(url_safe_info.find_first_of("-_"), std::string::npos);

  expect_links({
      {"ss://" + b64("aes-256-gcm:pass:word") + "@1.2.3.4:8388#Tokyo%20%231", sip002},
      {"ss://" + base64::encode("chacha20-ietf-poly1305:pw", base64::Padding::None) +
           "@example.com:8388/?plugin=obfs-local%3Bobfs%3Dhttp",
       plugin},
      {"ss://" + b64("chacha20-ietf-poly1305:pw") + "@example.com:8388?plugin=v2ray", plugin},
      {"ss://" + url_safe_info + "@example.com:443#", url_safe},
      {"ss://2022-blake3-aes-256-gcm:YctPZ6U7xPPcU%2Bgp3u%2BfZf2Z8eSZjjKk%2BbcOxB%2BRmJWI%3D@example.com:443#2022",
       plain_2022},
      {"ss://" + b64("aes-256-gcm:") + "@[2001:db8::2]:8388", v6},
      {"ss://" + b64("aes-256-gcm:p@ss@example.com:8388") + "#legacy", legacy},
      {"ss://" + b64("aes-256-gcm:p@ss@example.com:8388\n") + "#legacy", legacy},
      {"ss://" + b64("aes-256-gcm:p@ss@example.com:8388\r\n") + "#legacy", legacy},
      {"ss://" + b64("m:@@[2001:db8::3]:8388"), legacy_v6},
      {"ss://" + b64("m:p") + "@:+8388#", empty_host},
  });
}

TEST(ShadowsocksLinks, ErrorsInOrder) {
  EXPECT_EQ(parse_ss_url("ss:/").error(), "Not an ss:// URL");
  expect_errors({
      {"ss://!!!@h:1", "SS base64 decode error: Invalid symbol 33, offset 0."},
      {"ss://bWV0aA=@h:1", "SS base64 decode error: Invalid padding"},
      {"ss://" + b64("\xFF:x") + "@h:1",
       "SS decoded userinfo is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ss://m:%FF@h:1", "SS decoded userinfo is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"ss://" + b64("method") + "@h:1", "SS userinfo missing ':' separator"},
      {"ss://" + b64("m:p") + "@[::1:8388", "Missing closing ']' in IPv6 address"},
      {"ss://" + b64("m:p") + "@[::1]8388", "Missing port after IPv6 address"},
      {"ss://" + b64("m:p") + "@example.com", "Missing port in host:port"},
      {"ss://" + b64("m:p") + "@example.com:", "Invalid port: "},
      {"ss://" + b64("m:p") + "@example.com:65536", "Invalid port: 65536"},
      {"ss://" + b64("m:p") + "@example.com:8388/x?plugin=a", "Invalid port: 8388/x"},
      {"ss://" + b64("m:p") + "@example.com:-1", "Invalid port: -1"},
      {"ss://!!!!", "SS legacy base64 decode error: Invalid symbol 33, offset 0."},
      {"ss://" + b64("\xC3"), "SS decoded content is not valid UTF-8: incomplete utf-8 byte sequence from index 0"},
      {"ss://" + b64("nocolon"), "SS legacy: missing method:password separator"},
      {"ss://" + b64("m:pw-without-host"), "SS legacy: missing password@host separator"},
      {"ss://" + b64("m:pw@hostonly"), "Missing port in host:port"},
  });
}

TEST(TrojanLinks, Fields) {
  auto ws = make("trojan", "example.com", 443, "Trojan + 1");
  ws.password = "p@ss";
  ws.tls = true;
  ws.sni = "sni.example";
  ws.transport_type = "ws";
  ws.ws_path = "/ws path";
  ws.ws_host = "h.example";
  ws.fingerprint = "firefox";

  auto grpc = make("trojan", "[::1]", 8443, "[::1]");
  grpc.password = "pw x";
  grpc.tls = true;
  grpc.transport_type = "grpc";
  grpc.grpc_service_name = "svc";

  // Escapes are decoded as bytes then UTF-8 (invalid bytes become U+FFFD);
  // "+" stays, and "%" without two hex digits is kept.
  auto escaped = make("trojan", "h", 443, "h");
  escaped.password = "p@ss#w0rd";
  escaped.tls = true;
  auto odd = escaped;
  odd.password = "a+b%zz\xEF\xBF\xBD\xC3\xA9";

  expect_links({
      {"trojan://p%40ss@example.com:443?security=none&sni=sni.example&type=ws&path=%2Fws+path&host=h.example&fp=firefox"
       "#Trojan+%2B+1",
       ws},
      {"trojan://pw x@[0:0::1]:8443?type=grpc&serviceName=svc&path=/p#", grpc},
      {"trojan://p%40ss%23w0rd@h:443", escaped},
      {"trojan://a+b%zz%FF%C3%A9@h:443", odd},
  });
}

TEST(TrojanLinks, ErrorsInOrder) {
  expect_errors({
      {"trojan://pw@example.com:65536", "Invalid Trojan URL 'trojan://pw@example.com:65536': invalid port number"},
      {"trojan://pw@ex<ample.com:1", "Invalid Trojan URL 'trojan://pw@ex<ample.com:1': invalid domain character"},
      {"trojan://@example.com", "Missing password in Trojan URL: trojan://@example.com"},
      {"trojan://pw@example.com", "Missing port in Trojan URL: trojan://pw@example.com"},
  });
}

TEST(TuicLinks, Fields) {
  auto full = make("tuic", "example.com", 443, "TUIC node");
  full.uuid = "c1e6dbe2-f417-4890-994c-9ee15b926597";
  full.password = "s:cret";
  full.tls = true;
  full.sni = "sni.example";
  full.congestion_control = "bbr";

  auto no_password = make("tuic", "1.2.3.4", 10443, "1.2.3.4");
  no_password.uuid = "u";
  no_password.tls = true;

  // A user name that decodes to "uuid:password", with no password part, is split at its first colon.
  auto joined = make("tuic", "h", 443, "h");
  joined.uuid = "u-1";
  joined.password = "p:w";
  joined.tls = true;
  auto joined_empty = joined;
  joined_empty.password.reset();

  expect_links({
      {"tuic://u%2D1%3Ap%3Aw@h:443", joined},
      {"tuic://u-1%3A@h:443", joined_empty},
      {"tuic://c1e6dbe2-f417-4890-994c-9ee15b926597:s%3Acret@example.com:443?congestion_control=bbr&sni=sni.example"
       "&alpn=h3&udp_relay_mode=native#TUIC%20node",
       full},
      {"tuic://u@1.2.3.4:10443", no_password},
      {"tuic://u:@1.2.3.4:10443", no_password},
  });
}

TEST(TuicLinks, ErrorsInOrder) {
  expect_errors({
      {"tuic://u@[::1", "Invalid TUIC URL 'tuic://u@[::1': invalid IPv6 address"},
      {"tuic:///path", "Missing host in TUIC URL: tuic:///path"},
      {"tuic://example.com", "Missing port in TUIC URL: tuic://example.com"},
      {"tuic://:pw@example.com:443", "Missing UUID in TUIC URL: tuic://:pw@example.com:443"},
  });
}

TEST(Hysteria2Links, Fields) {
  auto full = make("hysteria2", "example.com", 443, "HY2 \xE6\x97\xA5\xE6\x9C\xAC");
  full.password = "auth";
  full.tls = true;
  full.sni = "sni.example";
  full.obfs_type = "salamander";
  full.obfs_password = "op";

  auto rewritten = make("hysteria2", "example.com", 8443, "see hysteria2://x");
  rewritten.tls = true;

  // Without a port: the scheme's default, 443.
  auto no_port = make("hysteria2", "example.com", 443, "example.com");
  no_port.password = "auth";
  no_port.tls = true;
  no_port.sni = "a";
  auto no_port_v6 = make("hysteria2", "[2001:db8::1]", 443, "[2001:db8::1]");
  no_port_v6.tls = true;

  // The scheme's "user:pass" authentication keeps both halves, decoded.
  auto user_pass = make("hysteria2", "h", 443, "h");
  user_pass.password = "us@r:p#ss";
  user_pass.tls = true;

  expect_links({
      {"hysteria2://auth@example.com:443?obfs=salamander&obfs-password=op&sni=sni.example&insecure=1"
       "#HY2%20%E6%97%A5%E6%9C%AC",
       full},
      {"hy2://example.com:8443#see%20hy2://x", rewritten},
      {"hy2://us%40r:p%23ss@h:443", user_pass},
      {"hysteria2://auth@example.com/?sni=a", no_port},
      {"hy2://auth@example.com:?sni=a", no_port},
      {"hy2://[2001:db8::1]", no_port_v6},
  });
}

// What the record cannot hold is named for the import's warning.
TEST(DroppedLinkAttributes, InsecureAndPlugin) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"hysteria2://pw@h:443?insecure=1&sni=a", {"insecure=1"}},
      {"hy2://pw@h:443?insecure=0", {}},
      {"vless://id@h:443?security=tls&allowInsecure=true#x?insecure=1", {"allowInsecure=true"}},
      {"trojan://pw@h:443?allowInsecure=1&insecure=1", {"insecure=1", "allowInsecure=1"}},
      {"tuic://id:pw@h:443?sni=a", {}},
      {"ss://YWVzLTI1Ni1nY206cHc@h:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dsecret#n",
       {"Shadowsocks plugin obfs-local"}},
      {"ss://YWVzLTI1Ni1nY206cHc@h:8388#n?plugin=x", {}},
      {"vmess://eyJ2IjoyfQ==?allowInsecure=1", {}},
  };
  for (const auto& [link, expected] : cases) EXPECT_EQ(dropped_link_attributes(link), expected) << link;
}

TEST(Hysteria2Links, ErrorsInOrder) {
  EXPECT_EQ(parse_hysteria2_url("hy3://x").error(), "Not a hysteria2:// or hy2:// URL");
  expect_errors({
      {"hy2://pw@example.com:99999#hy2://",
       "Invalid Hysteria2 URL 'hysteria2://pw@example.com:99999#hysteria2://': invalid port number"},
      {"hysteria2:///path", "Missing host in Hysteria2 URL: hysteria2:///path"},
      // Port hopping lists and ranges, however the rest of the link reads.
      {"hysteria2://pw@example.com:443,5000-6000/?sni=a", "Hysteria2 port lists are not supported: 443,5000-6000"},
      {"hy2://pw@example.com:5000-6000", "Hysteria2 port lists are not supported: 5000-6000"},
      {"hy2://p-w@[2001:db8::1]:443,444#a-b", "Hysteria2 port lists are not supported: 443,444"},
  });
}

// Port 0 names no endpoint: every scheme refuses it with its own text for a
// bad port, pasted or as a feed line, while 1 and 65535 stay good.
TEST(ParseLink, PortZeroIsRefusedByEveryParser) {
  const std::string incomplete = "Incomplete VMess config: address/port/uuid missing";
  struct Case {
    std::string link;
    std::string error;
  };
  const Case cases[] = {
      {"vless://id@example.com:0", "Invalid VLESS URL 'vless://id@example.com:0': invalid port number"},
      {"vless://id@example.com:00#n", "Invalid VLESS URL 'vless://id@example.com:00#n': invalid port number"},
      {"trojan://pw@example.com:0", "Invalid Trojan URL 'trojan://pw@example.com:0': invalid port number"},
      {"tuic://u:p@example.com:0", "Invalid TUIC URL 'tuic://u:p@example.com:0': invalid port number"},
      {"hysteria2://pw@example.com:0", "Invalid Hysteria2 URL 'hysteria2://pw@example.com:0': invalid port number"},
      {"hy2://pw@[::1]:0", "Invalid Hysteria2 URL 'hysteria2://pw@[::1]:0': invalid port number"},
      {"ss://" + b64("m:p") + "@example.com:0", "Invalid port: 0"},
      {"ss://" + b64("m:p@example.com:+0"), "Invalid port: +0"},
      {vmess(R"({"add":"h","port":0,"id":"u"})"), incomplete},
  };
  for (const auto& c : cases) {
    auto server = parse_link(c.link);
    ASSERT_FALSE(server.has_value()) << c.link;
    EXPECT_EQ(server.error(), c.error) << c.link;
  }
  auto feed_line = parse_vless_url("vless://id@example.com:0");
  ASSERT_FALSE(feed_line.has_value());
  EXPECT_EQ(feed_line.error(), "Invalid VLESS URL 'vless://id@example.com:0': invalid port number");
  for (const char* link : {"trojan://pw@example.com:1", "ss://bTpw@example.com:65535", "tuic://u:p@h:1"}) {
    auto server = parse_link(link);
    EXPECT_TRUE(server.has_value()) << link << ": " << server.error();
  }
}

}  // namespace
}  // namespace zentor::server
