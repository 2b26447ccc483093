// The program against the real engine on both sides: the shipped sing-box as
// the proxy server on loopback (a document written here) and as the client
// that zentor-headless runs. The whole test program lives in a private network
// namespace with only loopback, so nothing it does leaves the machine (the
// engine's DNS servers are unreachable), and every port is its own.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/headless_process.hpp"
#include "e2e/headless_session.hpp"
#include "e2e/loopback.hpp"
#include "support/engine_server.hpp"
#include "support/file_caps.hpp"
#include "support/loopback_namespace.hpp"
#include "support/sandbox.hpp"

namespace zentor::testing {
namespace {

using Json = nlohmann::json;

// The machine's own network, kept to look at it from inside: TUN mode must not
// touch it.
const int kHostNetwork = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
// Entered before main, while the program still has one thread.
const std::expected<void, std::string> kPrivateNetwork = enter_loopback_namespace();
// TUN mode's engine, run as an ordinary user, creates its device here.
const std::expected<void, std::string> kTunNode = !kPrivateNetwork   ? kPrivateNetwork
                                                  : ::geteuid() != 0 ? std::unexpected(std::string("not root"))
                                                                     : open_tun_node_to_users();

constexpr const char* kUuid = "7d3c5a1e-2f4b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kPassword = "correct horse battery staple";
constexpr const char* kServerName = "zentor.test";
constexpr const char* kShortId = "0123abcd";
// Shadowsocks 2022 keys are Base64 of exactly the cipher's key size (16 bytes here).
constexpr const char* kSs2022Key = "3q2+7wAAEjRWeJq83u8AAQ==";
constexpr const char* kObfsPassword = "obfuscation secret";
constexpr std::size_t kBody = 64 * 1024;

// How the server of a protocol does TLS.
enum class ServerTls {
  None,
  Certificate,  // the test authority's server certificate
  Quic,         // the same, offering ALPN "h3"
  Reality,      // Reality, with a loopback TLS server as its handshake target
};

struct Protocol {
  const char* name;
  int socket_type;  // what the server listens on
  const char* inbound_type;
  Json inbound;  // the server inbound's own fields
  ServerTls tls;
  // The server record's protocol fields, on top of id, name, address and port.
  Json record;
};

// Test names and messages show the protocol by name.
void PrintTo(const Protocol& protocol, std::ostream* out) { *out << protocol.name; }

const std::vector<Protocol>& protocols() {
  static const std::vector<Protocol> table = {
      {"VlessReality",
       SOCK_STREAM,
       "vless",
       {{"users", {{{"uuid", kUuid}, {"flow", "xtls-rprx-vision"}}}}},
       ServerTls::Reality,
       {{"protocol", "vless"},
        {"uuid", kUuid},
        {"flow", "xtls-rprx-vision"},
        {"tls", true},
        {"sni", kServerName},
        {"fingerprint", "chrome"},
        {"reality_short_id", kShortId}}},
      {"VlessTlsWebSocket",
       SOCK_STREAM,
       "vless",
       {{"users", {{{"uuid", kUuid}}}}, {"transport", {{"type", "ws"}, {"path", "/tunnel"}}}},
       ServerTls::Certificate,
       {{"protocol", "vless"},
        {"uuid", kUuid},
        {"tls", true},
        {"sni", kServerName},
        {"transport_type", "ws"},
        {"ws_path", "/tunnel"},
        {"ws_host", kServerName}}},
      {"VmessTlsGrpc",
       SOCK_STREAM,
       "vmess",
       {{"users", {{{"uuid", kUuid}, {"alterId", 0}}}}, {"transport", {{"type", "grpc"}, {"service_name", "zentor"}}}},
       ServerTls::Certificate,
       {{"protocol", "vmess"},
        {"uuid", kUuid},
        {"alter_id", 0},
        {"vmess_security", "auto"},
        {"tls", true},
        {"sni", kServerName},
        {"transport_type", "grpc"},
        {"grpc_service_name", "zentor"}}},
      // No sni: the client names the server by its address, which the
      // certificate carries as well.
      {"TrojanTls",
       SOCK_STREAM,
       "trojan",
       {{"users", {{{"password", kPassword}}}}},
       ServerTls::Certificate,
       {{"protocol", "trojan"}, {"password", kPassword}, {"tls", true}}},
      {"ShadowsocksAead",
       SOCK_STREAM,
       "shadowsocks",
       {{"method", "aes-256-gcm"}, {"password", kPassword}},
       ServerTls::None,
       {{"protocol", "ss"}, {"method", "aes-256-gcm"}, {"password", kPassword}}},
      {"Shadowsocks2022",
       SOCK_STREAM,
       "shadowsocks",
       {{"method", "2022-blake3-aes-128-gcm"}, {"password", kSs2022Key}},
       ServerTls::None,
       {{"protocol", "ss"}, {"method", "2022-blake3-aes-128-gcm"}, {"password", kSs2022Key}}},
      {"Tuic",
       SOCK_DGRAM,
       "tuic",
       {{"users", {{{"uuid", kUuid}, {"password", kPassword}}}}, {"congestion_control", "bbr"}},
       ServerTls::Quic,
       {{"protocol", "tuic"},
        {"uuid", kUuid},
        {"password", kPassword},
        {"congestion_control", "bbr"},
        {"sni", kServerName}}},
      {"Hysteria2",
       SOCK_DGRAM,
       "hysteria2",
       {{"users", {{{"password", kPassword}}}}},
       ServerTls::Quic,
       {{"protocol", "hysteria2"}, {"password", kPassword}, {"sni", kServerName}}},
      {"Hysteria2Obfs",
       SOCK_DGRAM,
       "hysteria2",
       {{"users", {{{"password", kPassword}}}}, {"obfs", {{"type", "salamander"}, {"password", kObfsPassword}}}},
       ServerTls::Quic,
       {{"protocol", "hysteria2"},
        {"password", kPassword},
        {"obfs_type", "salamander"},
        {"obfs_password", kObfsPassword},
        {"sni", kServerName}}},
  };
  return table;
}

// What a server document needs beyond the protocol's own fields.
struct ServerSide {
  std::uint16_t port;            // the proxy server's own port
  std::uint16_t handshake_port;  // Reality's handshake target
  TestPki pki;
  RealityKeys reality;
};

// The server document's inbounds: the proxy first.
Json server_inbounds(const Protocol& protocol, const ServerSide& side) {
  auto loopback = [](const char* type, const char* tag, std::uint16_t port) {
    return Json{{"type", type}, {"tag", tag}, {"listen", "127.0.0.1"}, {"listen_port", port}};
  };
  const Json certificate{
      {"enabled", true}, {"certificate_path", side.pki.cert.string()}, {"key_path", side.pki.key.string()}};
  Json proxy = loopback(protocol.inbound_type, "server-in", side.port);
  proxy.update(protocol.inbound);
  Json inbounds = Json::array();
  switch (protocol.tls) {
    case ServerTls::None: break;
    case ServerTls::Certificate: proxy["tls"] = certificate; break;
    case ServerTls::Quic:
      proxy["tls"] = certificate;
      proxy["tls"]["alpn"] = Json::array({"h3"});
      break;
    case ServerTls::Reality: {
      proxy["tls"] = {{"enabled", true},
                      {"server_name", kServerName},
                      {"reality",
                       {{"enabled", true},
                        {"handshake", {{"server", "127.0.0.1"}, {"server_port", side.handshake_port}}},
                        {"private_key", side.reality.private_key},
                        {"short_id", Json::array({kShortId})}}}};
      // Any TLS server will do as the target.
      Json target = loopback("http", "handshake-target", side.handshake_port);
      target["tls"] = certificate;
      inbounds.push_back(std::move(target));
      break;
    }
  }
  inbounds.insert(inbounds.begin(), std::move(proxy));
  return inbounds;
}

const Protocol& protocol_named(std::string_view name) {
  for (const auto& p : protocols()) {
    if (name == p.name) return p;
  }
  throw std::invalid_argument(std::string(name));
}

class RealEngineTest : public SandboxTest {
 protected:
  void SetUp() override {
    if (!kPrivateNetwork)
      GTEST_SKIP() << "no private network namespace with only loopback: " << kPrivateNetwork.error();
    if (!ships_real_engine()) GTEST_SKIP() << "this build ships the stand-in engine (no Go)";
    auto pki = make_test_pki(sandbox_.home() / "pki");
    ASSERT_TRUE(pki) << pki.error();
    pki_ = *pki;
    start_session(true);
  }
  // A fresh zentor-headless in the same data folder. The client engine trusts
  // the test authority through its environment only (the program passes its
  // own environment on to the engine), and only when asked to.
  void start_session(bool trust_test_authority) {
    if (session_) {
      EXPECT_EQ(session_->finish(), 0);
    }
    std::vector<std::pair<std::string, std::string>> env{
        {"ZENTOR_NETWORKSETUP_STATE", (sandbox_.home() / "networksetup.json").string()}};
    if (trust_test_authority) env.emplace_back("SSL_CERT_FILE", pki_.ca.string());
    session_ = std::make_unique<HeadlessSession>(std::move(env), headless_exe());
    set_config("tun_mode", false);
  }
  void TearDown() override {
    if (session_) {
      session_->call("disconnect");
      EXPECT_EQ(session_->finish(), 0);
    }
  }

  void set_config(const std::string& key, Json value) {
    auto config = session_->ok("get_config");
    config[key] = std::move(value);
    session_->ok("update_config", {{"config", config}});
  }

  // Starts a server engine for the protocol and adds its record under `id`.
  // The server document's route, when given, decides where the server sends
  // what reaches it.
  std::unique_ptr<EngineServer> serve(const Protocol& protocol, const std::string& id, const Json& route = Json()) {
    ServerSide side{free_loopback_port(protocol.socket_type), free_loopback_port(), pki_, {}};
    auto record = protocol.record;
    if (protocol.tls == ServerTls::Reality) {
      auto keys = make_reality_keys();
      EXPECT_TRUE(keys) << keys.error();
      if (!keys) return nullptr;
      side.reality = *keys;
      record["reality_public_key"] = keys->public_key;
    }
    Json document{{"log", {{"level", "info"}}},
                  {"inbounds", server_inbounds(protocol, side)},
                  {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
    if (!route.is_null()) document["route"] = route;
    auto server = EngineServer::start(document, sandbox_.home() / (id + "-server.json"));
    EXPECT_TRUE(server) << server.error();
    if (!server) return nullptr;
    record.update({{"id", id},
                   {"name", protocol.name},
                   {"address", "127.0.0.1"},
                   {"port", side.port},
                   {"status", "available"},
                   {"added_at", "2026-01-01T00:00:00Z"}});
    session_->ok("add_server", {{"server", record}});
    return std::move(*server);
  }

  std::string socks_proxy() {
    return "socks5h://127.0.0.1:" + std::to_string(session_->ok("get_active_ports")["socks"].get<int>());
  }
  std::string http_proxy() {
    return "http://127.0.0.1:" + std::to_string(session_->ok("get_active_ports")["http"].get<int>());
  }

  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& p : session_->payloads("connection-state-changed")) out.push_back(p.get<std::string>());
    return out;
  }

  // Waits until a line of the diagnostic log holds every one of the texts.
  bool diagnostic_log_shows(const std::vector<std::string>& texts) {
    return wait_for([&] {
      std::ifstream diag(sandbox_.data_dir() / "zentor-diag.log");
      for (std::string line; std::getline(diag, line);) {
        if (std::ranges::all_of(texts, [&](const auto& t) { return line.find(t) != std::string::npos; })) return true;
      }
      return false;
    });
  }

  std::filesystem::path config_file() const { return sandbox_.data_dir() / "sing-box-config.json"; }

  TestPki pki_;
  std::unique_ptr<HeadlessSession> session_;
};

class ProtocolTest : public RealEngineTest, public ::testing::WithParamInterface<Protocol> {};

TEST_P(ProtocolTest, TrafficCrossesTheTunnelAndIsCounted) {
  const auto& protocol = GetParam();
  auto server = serve(protocol, "srv");
  ASSERT_TRUE(server);
  WebServer web(kBody);

  ASSERT_EQ(session_->ok("connect", {{"serverId", "srv"}}), Json());
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  ASSERT_EQ(processes_mentioning(config_file().string()).size(), 1u);

  EXPECT_EQ(fetch_through(socks_proxy(), web.url()), kBody);
  EXPECT_EQ(fetch_through(http_proxy(), web.url()), kBody);
  // The proxy server, not the client engine, reached the web server.
  EXPECT_TRUE(wait_for([&] {
    return std::ranges::any_of(server->lines(), [&](const std::string& line) {
      return line.find("outbound connection to 127.0.0.1:" + std::to_string(web.port())) != std::string::npos;
    });
  }));

  ASSERT_TRUE(session_->wait_event("traffic-stats", [](const Json& p) { return p["download"] > 0; }));
  // The counters add the engine's one-second samples the poller asked for; on
  // a busy machine a poll can come late and a second of traffic go unsampled,
  // so traffic keeps crossing until they hold twice the body.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (
      !wait_for([&] { return session_->ok("get_traffic_stats")["download"] >= 2 * kBody; }, std::chrono::seconds(3))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << session_->ok("get_traffic_stats").dump();
    ASSERT_EQ(fetch_through(http_proxy(), web.url()), kBody);
  }

  session_->clear_events();
  EXPECT_EQ(session_->ok("disconnect"), Json());
  EXPECT_EQ(states(), (std::vector<std::string>{"Disconnecting", "Disconnected"}));
  EXPECT_TRUE(processes_mentioning(config_file().string()).empty());
  auto sessions = session_->ok("get_cumulative_stats")["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["server_name"], protocol.name);
  EXPECT_GE(sessions[0]["download"], 2 * kBody);
}

INSTANTIATE_TEST_SUITE_P(RealEngine, ProtocolTest, ::testing::ValuesIn(protocols()),
                         [](const auto& info) { return std::string(info.param.name); });

// The client engine checks the server's certificate: without the test
// authority in its environment the TLS server is refused.
TEST_F(RealEngineTest, ServerCertificateIsVerified) {
  start_session(false);
  auto server = serve(protocol_named("TrojanTls"), "srv");
  ASSERT_TRUE(server);
  WebServer web(1024);
  ASSERT_EQ(session_->ok("connect", {{"serverId", "srv"}}), Json());
  EXPECT_EQ(fetch_through(socks_proxy(), web.url()), std::nullopt);
  EXPECT_TRUE(diagnostic_log_shows({"[sing-box stderr] ", "certificate signed by unknown authority"}));
}

// Switch and reload rewrite the document and reach the running engine through
// SIGHUP: the same engine process carries the traffic before and after.
TEST_F(RealEngineTest, SwitchAndReloadTakeEffectInTheRunningEngine) {
  auto first = serve(protocol_named("TrojanTls"), "first");
  auto second = serve(protocol_named("ShadowsocksAead"), "second");
  ASSERT_TRUE(first && second);
  WebServer web(kBody);
  ASSERT_EQ(session_->ok("connect", {{"serverId", "first"}}), Json());
  const auto engine = processes_mentioning(config_file().string());
  ASSERT_EQ(engine.size(), 1u);
  ASSERT_EQ(fetch_through(socks_proxy(), web.url()), kBody);

  session_->clear_events();
  EXPECT_EQ(session_->ok("switch_server", {{"serverId", "second"}}), Json());
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  first->kill();
  EXPECT_EQ(fetch_through(socks_proxy(), web.url()), kBody) << "through the second server";

  // With both servers gone only the direct route still reaches the web server.
  second->kill();
  ASSERT_EQ(fetch_through(socks_proxy(), web.url()), std::nullopt);
  set_config("routing_mode", "direct");
  session_->clear_events();
  EXPECT_EQ(session_->ok("reload_config"), Json());
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  EXPECT_EQ(fetch_through(http_proxy(), web.url()), kBody);
  EXPECT_EQ(processes_mentioning(config_file().string()), engine);
}

// A block rule matches the name whatever case the user typed it in, while
// other names still go through the proxy server (which sends every .test name
// to the loopback web server).
TEST_F(RealEngineTest, BlockRuleTypedInUpperCaseBlocksTheName) {
  const Json to_loopback{{"rules", Json::array({{{"domain_suffix", {"test"}},
                                                 {"action", "route"},
                                                 {"outbound", "direct"},
                                                 {"override_address", "127.0.0.1"}}})},
                         {"final", "direct"}};
  auto server = serve(protocol_named("TrojanTls"), "srv", to_loopback);
  ASSERT_TRUE(server);
  WebServer web(1024);
  session_->ok("add_routing_rule", {{"rule",
                                     {{"id", "r1"},
                                      {"name", "typed in capitals"},
                                      {"enabled", true},
                                      {"action", "block"},
                                      {"conditions", {{{"type", "domain_exact"}, {"value", "Upper.TEST"}}}}}}});
  set_config("routing_mode", "rules");
  ASSERT_EQ(session_->ok("connect", {{"serverId", "srv"}}), Json());
  const auto url = [&](const char* host) {
    return "http://" + std::string(host) + ":" + std::to_string(web.port()) + "/";
  };
  EXPECT_EQ(fetch_through(http_proxy(), url("other.test")), 1024u);
  EXPECT_EQ(fetch_through(http_proxy(), url("upper.test")), std::nullopt);
  EXPECT_EQ(fetch_through(socks_proxy(), url("upper.test")), std::nullopt);
  EXPECT_EQ(session_->ok("list_routing_rules")[0]["conditions"][0]["value"], "Upper.TEST") << "stored as typed";
}

// The real engine's own error lines, when its server goes away while
// connected, pass the line classifier and make the monitor report "down".
TEST_F(RealEngineTest, ServerThatGoesAwayIsReportedDown) {
  auto server = serve(protocol_named("TrojanTls"), "srv");
  ASSERT_TRUE(server);
  WebServer web(1024);
  ASSERT_EQ(session_->ok("connect", {{"serverId", "srv"}}), Json());
  ASSERT_EQ(fetch_through(socks_proxy(), web.url()), 1024u);

  server->kill();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch_through(socks_proxy(), web.url()), std::nullopt);
  ASSERT_TRUE(session_->wait_event("upstream-status-changed", [](const Json& p) { return p == "down"; }));
  EXPECT_EQ(session_->payloads("upstream-status-changed"), (std::vector<Json>{"down"}));
  EXPECT_EQ(session_->ok("get_connection_state"), "Connected");

  // The classifier copied the engine's error lines into the diagnostic log.
  EXPECT_TRUE(diagnostic_log_shows({" ERROR zentor_lib::core::sidecar: [sing-box stderr] ",
                                    "connection: open connection to 127.0.0.1:" + std::to_string(web.port()),
                                    "connection refused"}));

  EXPECT_EQ(session_->ok("disconnect"), Json());
  ASSERT_TRUE(session_->wait_event("upstream-status-changed", [](const Json& p) { return p == "ok"; }));
  EXPECT_EQ(session_->payloads("upstream-status-changed"), (std::vector<Json>{"down", "ok"}));
}

// --- TUN mode ---------------------------------------------------------------

constexpr uid_t kUser = 65534;  // the ordinary user who runs the program
// An address off the machine: only the TUN device's routes lead anywhere with it.
constexpr const char* kOffMachine = "203.0.113.10";

// What a network namespace shows that a TUN engine would add: devices, rules
// and routes naming a TUN device, the engine's routing table 2022 or its
// address. `ip` runs in that namespace; a failure shows as a line "<...>".
std::vector<std::string> tun_traces(int network) {
  std::vector<std::string> traces;
  const std::string ip = system_tool("ip");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-o", "link", "show"}, {"rule", "show"}, {"route", "show", "table", "all"}}) {
    args.insert(args.begin(), ip);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {"<pipe failed>"};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      if (::setns(network, CLONE_NEWNET) != 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"<ip " + args[1] + " failed>"};
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      for (const char* mark : {"tun", "2022", "172.19.0."}) {
        if (line.find(mark) != std::string::npos) {
          traces.push_back(line);
          break;
        }
      }
    }
  }
  return traces;
}

std::vector<std::string> interfaces_here() {
  std::vector<std::string> names;
  if (auto* list = ::if_nameindex()) {
    for (auto* n = list; n->if_index != 0; ++n) names.emplace_back(n->if_name);
    ::if_freenameindex(list);
  }
  return names;
}

std::string status_line(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return line;
  }
  return {};
}

// The program, run by an ordinary user, in TUN mode on the real engine: the
// engine copy prepared through the administrator prompt (root's, the user's
// group, 0750, cap_net_admin, no set-user-id bit) runs with the user's uid; a
// request to an address off the machine, made without any proxy setting,
// enters the TUN device and crosses the encrypted tunnel to the proxy server,
// which hands it to a loopback web server. The machine's own network never
// sees the device, its rules or its routes.
TEST_F(RealEngineTest, TunModeCarriesTrafficThroughTheDevice) {
  if (!kTunNode) GTEST_SKIP() << "needs root and /dev/net/tun: " << kTunNode.error();
  if (kHostNetwork < 0) GTEST_SKIP() << "the machine's network namespace cannot be opened";
  const std::string setpriv = "/usr/bin/setpriv";
  if (::access(setpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux) to run as another user";
  if (!have_capability_tools()) GTEST_SKIP() << "needs getcap (libcap2-bin)";
  if (run_program(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", "--", headless_exe().string(),
                            "--invoke", "get_memory_stats"})
          .status != 0) {
    GTEST_SKIP() << "an ordinary user cannot run " << headless_exe();
  }
  EXPECT_EQ(session_->finish(), 0);
  session_.reset();
  const auto before = tun_traces(kHostNetwork);
  for (const auto& line : before) ASSERT_FALSE(line.starts_with("<")) << line;

  // The user's home and data folder, then the administrator's one step: the
  // prompt (run as root, with the user's group as the program's) prepares the
  // copy.
  const auto home = sandbox_.home();
  std::filesystem::create_directories(sandbox_.data_dir());
  auto give_to_user = [&] {
    for (const auto& p : {home, home / ".local", home / ".local" / "share", sandbox_.data_dir()}) {
      ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0) << p;
    }
    for (const auto& entry : std::filesystem::directory_iterator(sandbox_.data_dir())) {
      if (entry.path().filename() != "sing-box-elevated") ::chown(entry.path().c_str(), kUser, kUser);
    }
  };
  give_to_user();
  auto prepared = run_program(
      setpriv, {"--regid=65534", "--clear-groups", "--", headless_exe().string(), "--invoke", "ensure_tun_capability"});
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  EXPECT_EQ(prepared.out, "null\n");
  give_to_user();
  const auto copy = sandbox_.data_dir() / "sing-box-elevated";
  struct stat st {};
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(file_capabilities(copy), "cap_net_admin=ep");

  // From here on the program runs as the user.
  const auto as_user = home / "as-user";
  {
    std::ofstream script(as_user);
    script << "#!/bin/sh\nexec " << setpriv << " --reuid=65534 --regid=65534 --clear-groups -- '"
           << headless_exe().string() << "' \"$@\"\n";
  }
  ASSERT_EQ(::chmod(as_user.c_str(), 0700), 0);
  session_ = std::make_unique<HeadlessSession>(
      std::vector<std::pair<std::string, std::string>>{
          {"ZENTOR_NETWORKSETUP_STATE", (home / "networksetup.json").string()}},
      as_user);
  set_config("tun_mode", true);
  set_config("routing_mode", "global");
  // The server hands what it receives for the off-machine address to loopback.
  WebServer web(kBody);
  auto server = serve(protocol_named("ShadowsocksAead"), "srv",
                      Json{{"rules", Json::array({{{"ip_cidr", Json::array({std::string(kOffMachine) + "/32"})},
                                                   {"override_address", "127.0.0.1"},
                                                   {"outbound", "direct"}}})}});
  ASSERT_TRUE(server);

  ASSERT_EQ(session_->ok("connect", {{"serverId", "srv"}}), Json());
  EXPECT_EQ(states(), (std::vector<std::string>{"Connecting", "Connected"}));
  const auto engine = processes_mentioning(config_file().string());
  ASSERT_EQ(engine.size(), 1u);
  // The copy runs with the user's uid and only the network capability.
  std::ifstream cmdline("/proc/" + std::to_string(engine[0]) + "/cmdline");
  std::string program;
  std::getline(cmdline, program, '\0');
  EXPECT_EQ(program, copy.string());
  EXPECT_EQ(status_line(engine[0], "Uid"), "Uid:\t65534\t65534\t65534\t65534");
  EXPECT_EQ(status_line(engine[0], "CapEff"), "CapEff:\t0000000000001000");
  EXPECT_EQ(status_line(engine[0], "CapPrm"), "CapPrm:\t0000000000001000");
  const auto devices = interfaces_here();
  EXPECT_NE(std::ranges::find(devices, "tun0"), devices.end()) << ::testing::PrintToString(devices);

  const std::string url = std::string("http://") + kOffMachine + ":" + std::to_string(web.port()) + "/";
  EXPECT_EQ(fetch_through("", url), kBody) << "no proxy: through the TUN device";
  EXPECT_TRUE(wait_for([&] {
    return std::ranges::any_of(server->lines(), [&](const std::string& line) {
      return line.find("outbound connection to 127.0.0.1:" + std::to_string(web.port())) != std::string::npos;
    });
  }));
  ASSERT_TRUE(
      wait_for([&] { return session_->ok("get_traffic_stats")["download"] >= kBody; }, std::chrono::seconds(20)))
      << session_->ok("get_traffic_stats").dump();
  // The engine's rules and routes are here, and only here.
  const int here = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(tun_traces(here).size(), 3u) << "the device, a rule and a route";
  ::close(here);
  EXPECT_EQ(tun_traces(kHostNetwork), before);

  EXPECT_EQ(session_->ok("disconnect"), Json());
  EXPECT_TRUE(processes_mentioning(config_file().string()).empty());
  EXPECT_TRUE(wait_for([] {
    auto now = interfaces_here();
    return std::ranges::find(now, "tun0") == now.end();
  }));
  EXPECT_EQ(tun_traces(kHostNetwork), before);
}

}  // namespace
}  // namespace zentor::testing
