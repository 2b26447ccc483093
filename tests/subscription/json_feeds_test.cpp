// The two JSON layouts: SIP008 server lists and engine configuration documents.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subscription/formats.hpp"
#include "support/parsed_server_text.hpp"

namespace zentor::subscription {
namespace {

using testing::describe;

// Feeds literal documents to the SIP008 and sing-box parsers and compares the servers they return,
// in document order, with expected ones built by hand. An expected server starts from protocol,
// address, port and name, and a test then sets just the fields its entry should fill. Documents
// that cannot be used as a whole are checked by their error text instead.
constexpr auto make = testing::make_parsed;

// The ASSERTs here end this helper, not the calling test, so a test with several calls still runs
// the later ones; the context string tells which call failed.
void expect_servers(const std::expected<ServerList, std::string>& got, const std::vector<ParsedServer>& want,
                    const std::string& context) {
  // The streamed error() is evaluated only when the check fails, which matters because error() on
  // a result holding a value is undefined.
  ASSERT_TRUE(got.has_value()) << context << "\n" << got.error();
  // Must come before the loop, which indexes both lists by the wanted size.
  ASSERT_EQ(got->size(), want.size()) << context;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(describe((*got)[i]), describe(want[i])) << context;
}

// Of the twelve entries three survive. A port must be an integer: "8388" and 443.0 drop their
// entries. -1 is dropped too, although its low 16 bits would make a valid port, and 65536 would be
// cut to port 0.
TEST(Sip008, EntriesToServers_UnusableOnesSkipped) {
  const std::string doc = R"({
    "version": 1,
    "servers": [
      {"id": "x", "remarks": "Tokyo", "server": "jp.example", "server_port": 8388,
       "method": "chacha20-ietf-poly1305", "password": "pw", "plugin": "obfs-local", "plugin_opts": "obfs=http"},
      {"server": "noname.example", "server_port": 70000},
      {"server": "a.example", "server_port": "8388"},
      {"server": "b.example", "server_port": 443.0},
      {"server": "c.example", "server_port": -1},
      {"server": "d.example", "server_port": 65536},
      {"server": "", "server_port": 1},
      {"server": 5, "server_port": 1},
      {"server_port": 1},
      {"remarks": 7, "server": "typed.example", "server_port": 1, "method": null, "password": 1},
      "not an object",
      null
    ]
  })";
  // The entry's id, plugin and plugin_opts are given no counterpart here; beyond the basics only
  // method and password are expected.
  ParsedServer tokyo = make("ss", "jp.example", 8388, "Tokyo");
  tokyo.method = "chacha20-ietf-poly1305";
  tokyo.password = "pw";
  // Low 16 bits of the port; no remarks gives an empty name, not the address.
  const ParsedServer no_name = make("ss", "noname.example", 70000 & 0xFFFF, "");
  // A wrongly typed optional field (numeric remarks or password, null method) counts as absent and
  // keeps the entry, while a wrongly typed "server" drops it.
  const ParsedServer typed = make("ss", "typed.example", 1, "");
  expect_servers(parse_sip008(doc), {tokyo, no_name, typed}, "sip008");
  // An empty list is a success with no servers, not an error.
  expect_servers(parse_sip008(R"({"servers": []})"), {}, "empty list");
}

// Readable JSON of the wrong shape gets one fixed message, while text that is not JSON gets a
// message that starts with "Invalid JSON: ".
TEST(Sip008, DocumentErrors) {
  // A bare array, an object in place of the list, a key in other capitals and a plain string all
  // end the same way, so the key must match exactly and hold an array.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"server": "a", "server_port": 1}])", "Missing 'servers' array in SIP008 JSON"},
      {R"({"servers": {"server": "a"}})", "Missing 'servers' array in SIP008 JSON"},
      {R"({"Servers": []})", "Missing 'servers' array in SIP008 JSON"},
      {R"("servers")", "Missing 'servers' array in SIP008 JSON"},
  };
  for (const auto& [text, error] : cases) {
    auto got = parse_sip008(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), error) << text;
  }
  // The first text holds a complete, valid document, so it fails only because the reader must
  // reach the end of the input.
  for (const std::string text : {R"({"servers": []} trailing)", R"({"servers": [})", "", "{'servers': []}"}) {
    auto got = parse_sip008(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().starts_with("Invalid JSON: ")) << got.error();
    // The reader's description names a place, never the feed's text.
    EXPECT_NE(got.error().find("line"), std::string::npos) << got.error();
  }
}

// Seven outbounds become servers. The selector is dropped although it has an address and port,
// because the type decides first; "Shadowsocks" is dropped because type names are matched with
// their case.
TEST(SingboxJson, OutboundsOfEveryTypeToServers) {
  const std::string doc = R"({
    "log": {"level": "info"},
    "outbounds": [
      {"type": "direct", "tag": "direct"},
      {"type": "block", "tag": "block"},
      {"type": "dns", "tag": "dns-out"},
      {"type": "selector", "tag": "proxy", "server": "sel.example", "server_port": 1, "outbounds": ["a"]},
      {"type": "vless", "tag": "VL", "server": "vl.example", "server_port": 443,
       "uuid": "u-1", "flow": "xtls-rprx-vision",
       "tls": {"enabled": true, "server_name": "sni.example", "utls": {"enabled": true, "fingerprint": "chrome"},
               "reality": {"enabled": false, "public_key": "PBK", "short_id": "ab"}},
       "transport": {"type": "grpc", "service_name": "svc"}},
      {"type": "vmess", "tag": "VM", "server": "vm.example", "server_port": 8443, "uuid": "u-2",
       "alter_id": 4294967297, "security": "aes-128-gcm",
       "tls": {"enabled": "true"},
       "transport": {"type": "ws", "path": "/ws", "headers": {"Host": "cdn.example", "host": "ignored"}}},
      {"type": "vmess", "server": "vm2.example", "server_port": 1, "alter_id": "0", "tls": {}},
      {"type": "trojan", "tag": "TR", "server": "tr.example", "server_port": 443, "password": "pw",
       "tls": {"enabled": false}, "transport": {"type": "httpupgrade", "path": "/up"}},
      {"type": "Shadowsocks", "server": "caps.example", "server_port": 1},
      {"type": "shadowsocks", "tag": "SS", "server": "ss.example", "server_port": 8388,
       "method": "aes-256-gcm", "password": "pw", "tls": "yes"},
      {"type": "tuic", "tag": "TU", "server": "tu.example", "server_port": 443, "uuid": "u-3", "password": "pw",
       "congestion_control": "bbr", "tls": {"enabled": true}},
      {"type": "hysteria2", "tag": "HY", "server": "hy.example", "server_port": 443, "password": "pw",
       "obfs": {"type": "salamander", "password": "op"}, "tls": {"enabled": true, "server_name": 5}},
      {"type": "trojan", "server": "fraction.example", "server_port": 443.0},
      {"type": "trojan", "server": "string.example", "server_port": "443"},
      {"type": "trojan", "server": "", "server_port": 443},
      {"tag": "untyped", "server": "untyped.example", "server_port": 1},
      42
    ]
  })";
  ParsedServer vless = make("vless", "vl.example", 443, "VL");
  vless.uuid = "u-1";
  vless.flow = "xtls-rprx-vision";
  vless.tls = true;
  vless.sni = "sni.example";
  vless.fingerprint = "chrome";
  vless.reality_public_key = "PBK";  // read even though Reality is marked off
  vless.reality_short_id = "ab";
  vless.transport_type = "grpc";
  vless.grpc_service_name = "svc";

  // The header lookup is exact as well: "Host" supplies ws_host and the lowercase "host" beside it
  // is passed over.
  ParsedServer vmess = make("vmess", "vm.example", 8443, "VM");
  vmess.uuid = "u-2";
  // 4294967297 is 2^32 + 1, so cutting it to 32 bits leaves 1.
  vmess.alter_id = 1;  // low 32 bits
  vmess.vmess_security = "aes-128-gcm";
  vmess.transport_type = "ws";  // tls absent: "enabled" is a string
  vmess.ws_path = "/ws";
  vmess.ws_host = "cdn.example";

  // The alter_id is the string "0", which is not read as a number, and the empty tls object says
  // nothing about TLS. The missing tag gives an empty name.
  ParsedServer vmess2 = make("vmess", "vm2.example", 1, "");  // no security, no alter id, tls absent

  ParsedServer trojan = make("trojan", "tr.example", 443, "TR");
  trojan.password = "pw";
  // A real boolean false is recorded as false, unlike the vmess entry, whose string "true" leaves
  // the field unset.
  trojan.tls = false;
  trojan.transport_type = "httpupgrade";  // any transport's path lands in ws_path
  trojan.ws_path = "/up";

  // The type "shadowsocks" is stored as "ss", the same protocol name the SIP008 parser gives. A
  // "tls" that is a string instead of an object is ignored.
  ParsedServer ss = make("ss", "ss.example", 8388, "SS");
  ss.method = "aes-256-gcm";
  ss.password = "pw";

  ParsedServer tuic = make("tuic", "tu.example", 443, "TU");
  tuic.uuid = "u-3";
  tuic.password = "pw";
  tuic.congestion_control = "bbr";
  tuic.tls = true;

  // The numeric server_name leaves sni unset without spoiling "enabled" from the same object.
  ParsedServer hy = make("hysteria2", "hy.example", 443, "HY");
  hy.password = "pw";
  hy.obfs_type = "salamander";
  hy.obfs_password = "op";
  hy.tls = true;

  expect_servers(parse_singbox_json(doc), {vless, vmess, vmess2, trojan, ss, tuic, hy}, "sing-box");
}

TEST(SingboxJson, DocumentErrors) {
  // "null" is valid JSON, so it must fail on shape and not as a syntax error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "Missing 'outbounds' array in sing-box JSON"},
      {R"({"outbounds": {}})", "Missing 'outbounds' array in sing-box JSON"},
      {R"({"servers": []})", "Missing 'outbounds' array in sing-box JSON"},
      {"null", "Missing 'outbounds' array in sing-box JSON"},
  };
  for (const auto& [text, error] : cases) {
    auto got = parse_singbox_json(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), error) << text;
  }
  // The middle text has a correct structure, but the byte 0xFF can never occur in UTF-8. Without
  // that byte its string entry would merely be skipped, as 42 is above.
  for (const std::string text : {R"({"outbounds": []}])", "{\"outbounds\": [\"\xff\"]}", R"({"outbounds": [)"}) {
    auto got = parse_singbox_json(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().starts_with("Invalid JSON: ")) << got.error();
  }
  // A list without a single usable outbound still succeeds.
  expect_servers(parse_singbox_json(R"({"outbounds": [{"type": "direct"}]})"), {}, "nothing usable");
}

TEST(JsonLayouts, ForgivingReaderForOutsideDocuments) {
  // A key given twice is no error (the last value counts), and a byte-order
  // mark in front is ignored.
  const std::string doc =
      "\xEF\xBB\xBF"
      R"({"outbounds": 1, "outbounds": [{"type": "trojan", "server": "a.example",
                              "server_port": 1, "password": "x", "password": "y"}]})";
  // The first "outbounds" is the number 1; taking it would give the missing-array error instead of
  // a server.
  ParsedServer a = make("trojan", "a.example", 1, "");
  a.password = "y";
  expect_servers(parse_singbox_json(doc), {a}, "duplicates");

  // A repeated object replaces the earlier one whole; nothing is merged.
  const std::string nested = R"({"outbounds": [{"type": "vless", "server": "b.example", "server_port": 2,
      "tls": {"enabled": true, "reality": {"public_key": "K"}}, "tls": {"server_name": "s"},
      "transport": {"type": "ws"}, "transport": "none"}]})";
  // The second tls object has neither "enabled" nor "reality", so TLS and the key K vanish and
  // only sni remains. The string "none" likewise wipes out the ws transport.
  ParsedServer b = make("vless", "b.example", 2, "");
  b.sni = "s";
  expect_servers(parse_singbox_json(nested), {b}, "nested duplicates");

  // The root's list counts with its last value too.
  const std::string entry = R"({"server": "c.example", "server_port": 3})";
  expect_servers(parse_sip008(R"({"servers": 5, "servers": [)" + entry + "]}"), {make("ss", "c.example", 3, "")},
                 "list after a scalar");
  // The later empty list discards a server that was already read, so entries must not be kept from
  // the first list.
  expect_servers(parse_sip008(R"({"servers": [)" + entry + R"(], "servers": []})"), {}, "emptied list");
  // The array inside the replacing object sits one level too deep to count as the server list.
  auto replaced = parse_sip008(R"({"servers": [)" + entry + R"(], "servers": {"a": []}})");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), "Missing 'servers' array in SIP008 JSON");
}

TEST(JsonLayouts, OnlyOneLeadingByteOrderMarkIsSkipped) {
  // A second mark is content, whatever follows it (a valid document, or bytes
  // that are not UTF-8, as a fuzzed feed had).
  const std::string mark = "\xEF\xBB\xBF";
  for (const std::string rest :
       {std::string(R"({"servers": [], "outbounds": []})"), std::string("v\xAFgeolv\xAFgeol")}) {
    // Both remainders give the same message, so the second mark is refused before anything after
    // it is examined. The position is column 1 because the skipped first mark is not counted.
    for (const auto& got : {parse_sip008(mark + mark + rest), parse_singbox_json(mark + mark + rest)}) {
      ASSERT_FALSE(got.has_value()) << rest;
      EXPECT_EQ(got.error(), "Invalid JSON: unexpected byte-order mark at line 1 column 1") << rest;
    }
  }
  // The counterpart to the loop: a single mark does no harm.
  expect_servers(parse_sip008(mark + R"({"servers": []})"), {}, "one mark");
}

}  // namespace
}  // namespace zentor::subscription
