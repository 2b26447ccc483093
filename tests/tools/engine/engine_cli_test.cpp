// The engine's command line and its configuration checks: what `check` accepts,
// the one FATAL line it writes for each kind of fault, and what `run` refuses.
#include <gtest/gtest.h>

#include "tools/engine/engine_harness.hpp"

namespace zentor::testing::engine {
namespace {

class EngineCli : public SandboxTest {
 protected:
  // run_engine puts its run-N.out and run-N.err files here too, so they are removed together with
  // the configuration when the sandbox goes.
  fs::path dir() const { return sandbox_.home(); }
  // The file name is fixed and each call overwrites it. Callers that expect the path in a message
  // build the same dir() / "config.json", so the two must change together. A status of -1 means
  // that the engine did not start or was killed.
  RunResult check_text(const std::string& text, const Env& env = {}) {
    auto path = dir() / "config.json";
    write_file(path, text);
    return run_engine(dir(), {"check", "-c", path.string()}, env);
  }
};

// Only the beginning of the output is fixed, since other tools read a version from that prefix;
// the two phrases may stand anywhere after it.
TEST_F(EngineCli, VersionNamesTheStandIn) {
  auto r = run_engine(dir(), {"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("sing-box version ")) << r.out;
  EXPECT_NE(r.out.find("stand-in"), std::string::npos);
  EXPECT_NE(r.out.find("not encrypted"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

// Ten documents are checked: three complete ones, and seven made by putting another proxy outbound
// into the plain one.
TEST_F(EngineCli, AcceptsEveryShapeOfTheProgramsDocumentSilently) {
  Ports ports;
  // A braced list becomes a JSON object only if each element is itself a pair that starts with a
  // string, so the outer list is an array of rule objects while {"a.test", ".b.test"} stays an
  // array of strings. The first rule combines all the matchers, with a suffix with and without its
  // leading dot and an address without a prefix length; the second has no matcher at all.
  json user_rules = {
      {{"domain", {"exact.test"}},
       {"domain_keyword", {"ads"}},
       {"domain_suffix", {"a.test", ".b.test"}},
       {"ip_cidr", {"10.0.0.0/8", "2001:db8::/32", "1.2.3.4"}},
       {"outbound", "block"}},
      {{"outbound", "direct"}},
      {{"domain_suffix", {"c.test"}}, {"outbound", "proxy-out"}},
  };
  // An empty secret makes program_config leave the key out, so the first document covers a
  // controller without one. The tun variant puts one more inbound in front and two more fixed
  // rules ahead of the user rules.
  std::vector<json> docs = {program_config(ports, 443, ""), program_config(ports, 443, "abc", user_rules),
                            program_config(ports, 443, "abc", user_rules, /*tun=*/true)};
  // One proxy outbound of each type, with the optional parts the program writes.
  std::vector<json> outbounds = {
      {{"method", "aes-256-gcm"},
       {"password", "pw"},
       {"server", "h.test"},
       {"server_port", 8388},
       {"tag", "proxy-out"},
       {"type", "shadowsocks"},
       {"transport", {{"type", "grpc"}, {"service_name", "svc"}}}},
      {{"method", "2022-blake3-aes-256-gcm"},
       {"password", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI+T4E7RoLJS0=:jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI+T4E7RoLJS0="},
       {"server", "h.test"},
       {"server_port", 8388},
       {"tag", "proxy-out"},
       {"type", "shadowsocks"}},
      {{"alter_id", 0},
       {"security", "auto"},
       {"server", "h.test"},
       {"server_port", 443},
       {"tag", "proxy-out"},
       {"type", "vmess"},
       {"uuid", "bf000d23-0752-40b4-affe-68f7707a9661"},
       {"transport", {{"headers", {{"Host", "h.test"}}}, {"path", "/ws"}, {"type", "ws"}}},
       {"tls", {{"enabled", true}, {"server_name", ""}, {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}}}},
      {{"flow", "xtls-rprx-vision"},
       {"server", "h.test"},
       {"server_port", 443},
       {"tag", "proxy-out"},
       {"type", "vless"},
       {"uuid", "bf000d23-0752-40b4-affe-68f7707a9661"},
       {"tls",
        {{"enabled", true},
         {"reality",
          {{"enabled", true}, {"public_key", "jNAOy2pCq0eNmzkTtUL2F9QocS0NxzZR-J6L5UuVGT2"}, {"short_id", "0123abcd"}}},
         {"server_name", "h.test"},
         {"utls", {{"enabled", true}, {"fingerprint", "firefox"}}}}}},
      {{"password", ""}, {"server", "h.test"}, {"server_port", 443}, {"tag", "proxy-out"}, {"type", "trojan"}},
      {{"congestion_control", "bbr"},
       {"password", "p"},
       {"server", "h.test"},
       {"server_port", 443},
       {"tag", "proxy-out"},
       {"tls", {{"alpn", {"h3"}}, {"enabled", true}, {"server_name", "h.test"}}},
       {"type", "tuic"},
       {"uuid", "bf000d23-0752-40b4-affe-68f7707a9661"}},
      {{"obfs", {{"password", "o"}, {"type", "salamander"}}},
       {"password", "p"},
       {"server", "h.test"},
       {"server_port", 443},
       {"tag", "proxy-out"},
       {"tls", {{"enabled", true}}},
       {"type", "hysteria2"}},
  };
  // Entry 0 is the proxy outbound. Each replacement keeps the tag "proxy-out", because route.final
  // and the detour of dns_remote refer to it; with another tag the document would fail for an
  // unknown outbound instead of testing the new shape.
  for (auto& o : outbounds) {
    auto doc = program_config(ports, 443, "");
    doc["outbounds"][0] = o;
    docs.push_back(doc);
  }
  // Both streams are joined before the comparison, so a mere warning on either one fails the test
  // even when the status is 0.
  for (auto& doc : docs) {
    auto r = check_text(doc.dump(2));
    EXPECT_EQ(r.status, 0) << r.err << "\n" << doc.dump(2);
    EXPECT_EQ(r.out + r.err, "");
  }
  // An empty file is an empty configuration.
  EXPECT_EQ(check_text("").status, 0);
}

// Takes the document by value, so the caller's `good` stays intact for the next case. Writing
// through a pointer creates the last member when it is absent: "/ntp" adds a key, and
// "/route/rules/2" appends a third rule, because without tun and user rules the array holds just
// the two fixed ones at 0 and 1.
json with(json doc, const json::json_pointer& at, json value) {
  doc[at] = std::move(value);
  return doc;
}
// Splits the pointer into parent and last key: "/outbounds/0/uuid" erases "uuid" from outbound 0.
// The last part must be an object key, as erasing by string throws on an array. A key that is not
// there is ignored silently, which would leave the document valid.
json without(json doc, const json::json_pointer& at) {
  doc[at.parent_pointer()].erase(at.back());
  return doc;
}

// The outbound itself has no password, yet the expected lines of its cases name only the obfs
// part. The tag must stay "proxy-out" for the references elsewhere in the document.
json hysteria2(json obfs) {
  return {{"obfs", std::move(obfs)}, {"server", "h.test"},         {"server_port", 443},
          {"tag", "proxy-out"},      {"tls", {{"enabled", true}}}, {"type", "hysteria2"}};
}
// Both parameters are plain strings, so swapping them compiles; the method comes first.
json shadowsocks(const char* method, const char* password) {
  return {{"method", method},    {"password", password}, {"server", "h.test"},
          {"server_port", 8388}, {"tag", "proxy-out"},   {"type", "shadowsocks"}};
}
// Leaves out short_id, so the key is the only value that varies between the Reality cases.
json reality(const char* key) { return {{"enabled", true}, {"public_key", key}}; }

// The expected lines show two stages. Faults of syntax, field names, types and integer range begin
// with "decode config at" and the file's path; faults in the meaning of a value begin with
// "initialize" and the place of that value, without the path.
TEST_F(EngineCli, EachFaultGivesOneFatalLineNamingIt) {
  Ports ports;
  // Valid by itself, as the silent acceptance test checks for the same arguments, so a case built
  // from it fails because of its edit.
  const json good = program_config(ports, 443, "");
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // the line after "FATAL[0000] ", with PATH for the file
  };
  std::vector<Case> cases = {
      {"syntax", "{\n  \"log\": {\"level\": \"warn\",}\n}",
       "decode config at PATH: row 2, column 27: syntax error while parsing object key - unexpected '}'; expected "
       "string literal"},
      {"truncated", "{\"log\": {",
       "decode config at PATH: row 1, column 10: syntax error while parsing object key - "
       "unexpected end of input; expected string literal"},
      {"bom", "\xEF\xBB\xBF{}", "decode config at PATH: row 1, column 1: unexpected byte-order mark"},
      {"not an object", "[]", "decode config at PATH: expected object, got array"},
      {"unknown top-level key", with(good, "/ntp"_json_pointer, {{"enabled", true}}).dump(),
       "decode config at PATH: unknown field \"ntp\""},
      {"unknown nested key", with(good, "/outbounds/0/tls/insecure"_json_pointer, true).dump(),
       "decode config at PATH: outbounds[0].tls: unknown field \"insecure\""},
      {"duplicate key", R"({"route": {"final": "direct", "final": "block"}, "outbounds": [{"type": "direct"}]})",
       "decode config at PATH: route: duplicate field \"final\""},
      {"duplicate key in an array element", R"({"inbounds": [{"type": "socks"}, {"tag": "a", "tag": "b"}]})",
       "decode config at PATH: inbounds[1]: duplicate field \"tag\""},
      {"missing field", without(good, "/outbounds/0/uuid"_json_pointer).dump(),
       "decode config at PATH: outbounds[0]: missing field \"uuid\""},
      {"missing listen port", without(good, "/inbounds/0/listen_port"_json_pointer).dump(),
       "decode config at PATH: inbounds[0]: missing field \"listen_port\""},
      {"wrong type", with(good, "/inbounds/1/listen_port"_json_pointer, "1081").dump(),
       "decode config at PATH: inbounds[1].listen_port: expected integer, got string"},
      {"port out of range", with(good, "/outbounds/0/server_port"_json_pointer, 70000).dump(),
       "decode config at PATH: outbounds[0].server_port: integer out of range 0..65535"},
      {"bad CIDR",
       with(good, "/route/rules/2"_json_pointer, {{"ip_cidr", {"10.0.0.0/8", "10.0.0.0/33"}}, {"outbound", "block"}})
           .dump(),
       "initialize route.rules[2].ip_cidr[1]: invalid prefix \"10.0.0.0/33\""},
      {"unknown outbound in a rule",
       with(good, "/route/rules/2"_json_pointer, {{"domain", {"a"}}, {"outbound", "nowhere"}}).dump(),
       "initialize route.rules[2].outbound: outbound not found: \"nowhere\""},
      {"unknown final", with(good, "/route/final"_json_pointer, "nowhere").dump(),
       "initialize route.final: outbound not found: \"nowhere\""},
      {"unknown DNS detour", with(good, "/dns/servers/2/detour"_json_pointer, "nowhere").dump(),
       "initialize dns.servers[2].detour: outbound not found: \"nowhere\""},
      {"unknown DNS final", with(good, "/dns/final"_json_pointer, "nowhere").dump(),
       "initialize dns.final: DNS server not found: \"nowhere\""},
      {"unknown rule action", with(good, "/route/rules/0/action"_json_pointer, "reject").dump(),
       "initialize route.rules[0].action: unknown rule action \"reject\""},
      {"unknown outbound type", with(good, "/outbounds/0/type"_json_pointer, "wireguard").dump(),
       "initialize outbounds[0].type: unknown outbound type \"wireguard\""},
      {"duplicate outbound tag", with(good, "/outbounds/2/tag"_json_pointer, "direct").dump(),
       "initialize outbounds[2].tag: duplicate outbound tag \"direct\""},
      {"listen beyond loopback", with(good, "/inbounds/0/listen"_json_pointer, "0.0.0.0").dump(),
       "initialize inbounds[0].listen: this engine listens on loopback addresses only"},
      {"bad controller", with(good, "/experimental/clash_api/external_controller"_json_pointer, "127.0.0.1").dump(),
       "initialize experimental.clash_api.external_controller: invalid address \"127.0.0.1\""},
      {"unknown log level", with(good, "/log/level"_json_pointer, "loud").dump(),
       "initialize log.level: unknown log level \"loud\""},
      // Values the real engine refuses.
      {"obfs without password", with(good, "/outbounds/0"_json_pointer, hysteria2({{"type", "salamander"}})).dump(),
       "initialize outbounds[0].obfs.password: missing obfs password"},
      {"obfs with an empty password",
       with(good, "/outbounds/0"_json_pointer, hysteria2({{"password", ""}, {"type", "salamander"}})).dump(),
       "initialize outbounds[0].obfs.password: missing obfs password"},
      {"obfs of another type",
       with(good, "/outbounds/0"_json_pointer, hysteria2({{"password", "o"}, {"type", "xplus"}})).dump(),
       "initialize outbounds[0].obfs.type: unknown obfs type \"xplus\""},
      {"unknown uTLS fingerprint", with(good, "/outbounds/0/tls/utls/fingerprint"_json_pointer, "Chrome").dump(),
       "initialize outbounds[0].tls.utls.fingerprint: unknown uTLS fingerprint: Chrome"},
      {"empty domain item",
       with(good, "/route/rules/2"_json_pointer, {{"domain", {"a.test", ""}}, {"outbound", "block"}}).dump(),
       "initialize route.rules[2].domain: domain: empty item is not allowed"},
      {"empty domain_keyword item",
       with(good, "/route/rules/2"_json_pointer, {{"domain_keyword", ""}, {"outbound", "block"}}).dump(),
       "initialize route.rules[2].domain_keyword: domain_keyword: empty item is not allowed"},
      {"empty ip_cidr item",
       with(good, "/route/rules/2"_json_pointer, {{"ip_cidr", {""}}, {"outbound", "block"}}).dump(),
       "initialize route.rules[2].ip_cidr: ip_cidr: empty item is not allowed"},
      {"Reality key in the standard alphabet",
       with(good, "/outbounds/0/tls/reality"_json_pointer, reality("jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI+T4E7RoLJS0"))
           .dump(),
       "initialize outbounds[0].tls.reality.public_key: decode public_key: illegal base64 data at input byte 32"},
      {"padded Reality key",
       with(good, "/outbounds/0/tls/reality"_json_pointer, reality("jNAOy2pCq0eNmzkTtUL2F9QocS0NxzZR-J6L5UuVGT2="))
           .dump(),
       "initialize outbounds[0].tls.reality.public_key: decode public_key: illegal base64 data at input byte 43"},
      {"short Reality key", with(good, "/outbounds/0/tls/reality"_json_pointer, reality("jNXHt1yRo0vDuchQ")).dump(),
       "initialize outbounds[0].tls.reality.public_key: invalid public_key"},
      {"unknown VMess security",
       with(good, "/outbounds/0"_json_pointer,
            {{"security", "aes-128-ctr"},
             {"server", "h.test"},
             {"server_port", 443},
             {"tag", "proxy-out"},
             {"type", "vmess"},
             {"uuid", "bf000d23-0752-40b4-affe-68f7707a9661"}})
           .dump(),
       "initialize outbounds[0].security: unknown security \"aes-128-ctr\""},
      {"Shadowsocks empty password", with(good, "/outbounds/0"_json_pointer, shadowsocks("aes-256-gcm", "")).dump(),
       "initialize outbounds[0].password: missing password"},
      {"Shadowsocks 2022 key of the wrong length",
       with(good, "/outbounds/0"_json_pointer,
            shadowsocks("2022-blake3-aes-128-gcm", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI+T4E7RoLJS0="))
           .dump(),
       "initialize outbounds[0].password: bad key length, required 16, got 32"},
  };
  for (auto& c : cases) {
    auto r = check_text(c.text);
    auto path = (dir() / "config.json").string();
    auto expected = c.expected;
    // Lines of the "initialize" kind have no PATH, and replace would throw when given npos, so the
    // search result is tested first. Only the first occurrence is replaced; no case has more than
    // one.
    if (auto p = expected.find("PATH"); p != std::string::npos) expected.replace(p, 4, path);
    EXPECT_EQ(r.status, 1) << c.name;
    // Compares the whole stream, so a second line or a missing newline fails as well. There are no
    // colour codes because run_engine sets NO_COLOR by default.
    EXPECT_EQ(r.err, "FATAL[0000] " + expected + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// Each text has to be refused, otherwise no message would be written and the search for the secret
// would prove nothing; the status and prefix checks guard against that.
TEST_F(EngineCli, MessagesNeverQuoteCredentials) {
  Ports ports;
  // The raw strings below spell this value out by hand, so a change here has to be repeated there,
  // or those cases would search for text that they never contained.
  const std::string secret = "SECRETVALUE";
  const json good = program_config(ports, 443, secret);
  // The secret is placed where different checks meet it: in a string cut off by the end of input,
  // before a stray token, in a repeated field, as a malformed uuid, Reality key or short id,
  // inside an object where a string belongs, and as a password on a vless outbound.
  std::vector<std::string> texts = {
      // a syntax error right inside a credential
      R"({"outbounds": [{"type": "trojan", "password": "SECRETVALUE)",
      R"({"outbounds": [{"type": "trojan", "password": "SECRETVALUE" "x"}]})",
      R"({"outbounds": [{"type": "trojan", "password": "SECRETVALUE", "server": "h", "server_port": 1, "password": "SECRETVALUE"}]})",
      with(good, "/outbounds/0"_json_pointer,
           {{"type", "tuic"}, {"tag", "proxy-out"}, {"server", "h"}, {"server_port", 1}, {"uuid", secret}})
          .dump(),
      with(good, "/outbounds/0/tls/reality"_json_pointer, {{"enabled", true}, {"public_key", secret}}).dump(),
      with(good, "/outbounds/0/tls/reality"_json_pointer,
           {{"enabled", true}, {"public_key", "jNAOy2pCq0eNmzkTtUL2F9QocS0NxzZR-J6L5UuVGT2"}, {"short_id", secret}})
          .dump(),
      with(good, "/experimental/clash_api/secret"_json_pointer, {{"v", secret}}).dump(),
      with(good, "/outbounds/0/password"_json_pointer, secret).dump(),
  };
  for (auto& text : texts) {
    auto r = check_text(text);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_TRUE(r.err.starts_with("FATAL[0000] ")) << r.err;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
}

TEST_F(EngineCli, CommandLineFaults) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Argument faults win over file faults: "x", "a" and "b" do not exist in these cases, yet the
  // messages speak of the flags. Only the last case gets as far as opening its file.
  std::vector<Case> cases = {
      {{"check"}, "FATAL[0000] missing configuration: use -c PATH\n"},
      {{"run", "-c"}, "FATAL[0000] flag needs an argument: -c\n"},
      {{"serve"}, "FATAL[0000] unknown command \"serve\"\n"},
      {{"check", "--verbose", "-c", "x"}, "FATAL[0000] unknown flag: --verbose\n"},
      {{"check", "-c", "a", "-c", "b"}, "FATAL[0000] only one configuration file is supported\n"},
      {{"check", "-c", "/nonexistent/config.json"},
       "FATAL[0000] read config at /nonexistent/config.json: No such file or directory\n"},
  };
  for (auto& c : cases) {
    auto r = run_engine(dir(), c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.line);
  }
  auto none = run_engine(dir(), {});
  EXPECT_EQ(none.status, 1);
  // Compares just the end, so other text may come before the fatal line when no command is given.
  EXPECT_TRUE(none.err.ends_with("FATAL[0000] missing command: expected check, run or version\n")) << none.err;
}

// Standard error is a file here, not a terminal, and the level word is still coloured; only
// NO_COLOR or the flag turns that off.
TEST_F(EngineCli, LevelWordsAreColouredUnlessDisabled) {
  auto path = dir() / "config.json";
  write_file(path, R"({"extra": 1})");
  // Starts right after the level word, because the colour reset comes between "FATAL" and the
  // bracket: only the word is wrapped, not the whole line.
  const std::string line = "[0000] decode config at " + path.string() + ": unknown field \"extra\"\n";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // The flag is tried after the arguments of `check` and ahead of the `run` command, so both
  // positions have to be accepted. `run` ends by itself here because the unknown field stops it.
  const Case cases[] = {
      {{"check", "-c", path.string()}, "\x1b[31mFATAL\x1b[0m" + line},
      {{"check", "-c", path.string(), "--disable-color"}, "FATAL" + line},
      {{"--disable-color", "run", "-c", path.string()}, "FATAL" + line},
  };
  for (const auto& c : cases) {
    // An empty value counts as not set for the engine, but its presence in the map keeps
    // run_engine from adding NO_COLOR=1 and drops any value inherited from the environment.
    auto r = run_engine(dir(), c.args, {{"NO_COLOR", ""}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.expected);
  }
}

// The file gets one JSON array per process, without the program name. The second process must add
// to the file rather than replace it, and since each run ends before the next starts, the order of
// lines is the order of calls.
TEST_F(EngineCli, ArgumentsHookRecordsEveryInvocation) {
  auto log = dir() / "args.jsonl";
  auto path = dir() / "config.json";
  write_file(path, "{}");
  Env env = {{"ZENTOR_ENGINE_ARGS_FILE", log.string()}};
  run_engine(dir(), {"check", "-c", path.string()}, env);
  run_engine(dir(), {"version"}, env);
  auto lines = lines_of(read_file(log));
  // Stops the test here on a wrong count, because the next lines index both entries.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0]), json({"check", "-c", path.string()}));
  EXPECT_EQ(json::parse(lines[1]), json({"version"}));
}

// The first half shows that `run` writes the same decode error as `check`; the second uses a valid
// document whose socks port is already taken.
TEST_F(EngineCli, RunRefusesInvalidConfigurationAndBusyPorts) {
  auto path = dir() / "config.json";
  write_file(path, R"({"log": {"level": "warn"}, "extra": 1})");
  auto bad = run_engine(dir(), {"run", "-c", path.string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "FATAL[0000] decode config at " + path.string() + ": unknown field \"extra\"\n");

  // Must stay alive until the engine has ended, since it is what holds the port. If the engine
  // started all the same, run_engine would kill it after its 30 seconds and the status would be
  // -1, not 1.
  TestServer busy;
  ASSERT_TRUE(busy.ok());
  Ports ports;
  ports.socks = busy.port();
  write_file(path, program_config(ports, 443, "").dump());
  auto taken = run_engine(dir(), {"run", "-c", path.string()});
  EXPECT_EQ(taken.status, 1);
  // Searches for the line instead of comparing the whole stream, so log lines around it do not
  // matter.
  EXPECT_NE(taken.err.find("FATAL[0000] start service: start inbound/socks[socks-in]: listen tcp 127.0.0.1:" +
                           std::to_string(busy.port()) + ": bind: address already in use\n"),
            std::string::npos)
      << taken.err;
}

TEST_F(EngineCli, TunWithoutTheDeviceIsFatal) {
  Ports ports;
  auto path = dir() / "config.json";
  write_file(path, program_config(ports, 443, "", json::array(), /*tun=*/true).dump());
  // Points the engine at a device path inside the sandbox that nothing creates, so the result is
  // the same whether or not the machine has a tun device.
  auto r = run_engine(dir(), {"run", "-c", path.string()}, {{"ZENTOR_ENGINE_TUN_DEVICE", (dir() / "no-tun").string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "FATAL[0000] start service: initialize inbound/tun[tun-in]: open " + (dir() / "no-tun").string() +
                       ": No such file or directory\n");
  // `check` only validates, so the same document passes it.
  EXPECT_EQ(run_engine(dir(), {"check", "-c", path.string()}).status, 0);
}

}  // namespace
}  // namespace zentor::testing::engine
