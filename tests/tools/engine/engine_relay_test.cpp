// Traffic through the engine: SOCKS5 and HTTP inbounds, the route with its
// block/direct/proxy outbounds, the emulated proxy's server check, and the byte
// counts the control API streams.
#include <gtest/gtest.h>

#include "tools/engine/engine_harness.hpp"

namespace zentor::testing::engine {
namespace {

// Drives a real engine process over loopback and checks what a client sees at its SOCKS5, HTTP and
// control API ports. Fixture tests first create any extra server or closed port they need, then
// call start(), which writes the document, launches the engine and waits until the API accepts
// this secret. Requests that match no rule take the proxy outbound, so the proxy server being open
// or closed decides whether they succeed. Results are read from reply codes, echoed bytes, the
// engine's error output and the traffic stream. The last test runs an engine of its own with an
// empty secret.
const std::string kSecret = "test-secret";

class EngineRelay : public SandboxTest {
 protected:
  // Starts the engine with the program's document: vless server at `proxy_server`
  // (a listening port, or a closed one), routing mode rules with `rules`.
  void start(const json& rules = json::array(), std::optional<uint16_t> server_port = std::nullopt) {
    auto path = sandbox_.home() / "sing-box-config.json";
    // Without a port the proxy outbound points at the accept-only server and its check succeeds;
    // tests that need it to fail pass a port from free_port(), where nothing listens.
    write_file(path, program_config(ports_, server_port.value_or(proxy_server_.port()), kSecret, rules).dump(2));
    // Colour puts escape bytes around the level word, so searches such as "ERROR [" match only
    // with it off.
    engine_ = std::make_unique<EngineProcess>(sandbox_.home(), path, Env{{"NO_COLOR", "1"}});
    // ASSERT_TRUE returns from the enclosing function without a value, so start() has to return
    // void.
    ASSERT_TRUE(api_ready(ports_.api, kSecret)) << engine_->err();
  }

  // Sends `n` bytes through an open tunnel to the echo server and reads them back.
  static bool echo_through(int fd, size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + i % 26);
    // Sending runs in its own thread because the echo comes back meanwhile: with a large n,
    // sending everything before reading could fill the socket buffers both ways and block for
    // good. The thread uses this frame's data by reference, so it is joined before the return.
    std::thread writer([&] { send_all(fd, data); });
    std::string got(n, '\0');
    bool ok = recv_exact(fd, got.data(), n);
    writer.join();
    return ok && got == data;
  }

  Ports ports_;
  TestServer echo_;
  TestServer proxy_server_{TestServer::Mode::AcceptOnly};
  // Declared last and so destroyed first: the engine goes away before the servers it connects to.
  // It is a pointer because the process can start only once its document is written.
  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(EngineRelay, Socks5ConnectsByIpv4DomainAndIpv6) {
  start();
  {
    SocksResult r;
    socks_connect(r, ports_.socks, "127.0.0.1", echo_.port());
    ASSERT_EQ(r.rep, 0);
    EXPECT_TRUE(echo_through(r.fd, 100000));
  }
  {
    SocksResult r;
    socks_connect(r, ports_.socks, "LocalHost", echo_.port());
    ASSERT_EQ(r.rep, 0);
    EXPECT_TRUE(echo_through(r.fd, 10));
  }
  TestServer echo6(TestServer::Mode::Echo, AF_INET6);
  // The skip leaves the test here, so the count of three below is checked only when all three
  // connections were made.
  if (!echo6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  SocksResult r;
  socks_connect(r, ports_.socks, "::1", echo6.port());
  ASSERT_EQ(r.rep, 0);
  EXPECT_TRUE(echo_through(r.fd, 1000));
  // The emulated proxy checked its server once per connection.
  EXPECT_TRUE(wait_for([&] { return proxy_server_.accepted() >= 3; }));
}

TEST_F(EngineRelay, Socks5ProtocolFaultsGetTheirReplies) {
  start();
  {  // no acceptable method: only username/password offered
    int fd = connect_loopback(ports_.socks);
    const uint8_t hello[3] = {5, 1, 2};
    uint8_t reply[2] = {};
    ASSERT_TRUE(send_all(fd, hello, 3));
    ASSERT_TRUE(recv_exact(fd, reply, 2));
    EXPECT_EQ(reply[0], 5);
    EXPECT_EQ(reply[1], 0xff);
    ::close(fd);
  }
  struct Case {
    std::vector<uint8_t> request;
    int rep;
  };
  // Each request is version, command, reserved byte, address type, four address bytes and a
  // big-endian port: 0, 80 is 0 * 256 + 80 = 80. Reply 7 means command not supported, 8 address
  // type not supported.
  std::vector<Case> cases = {
      {{5, 2, 0, 1, 127, 0, 0, 1, 0, 80}, 0x07},  // BIND
      {{5, 3, 0, 1, 127, 0, 0, 1, 0, 80}, 0x07},  // UDP ASSOCIATE
      {{5, 1, 0, 9, 127, 0, 0, 1, 0, 80}, 0x08},  // unknown address type
  };
  for (auto& c : cases) {
    int fd = connect_loopback(ports_.socks);
    const uint8_t hello[3] = {5, 1, 0};
    uint8_t buf[10] = {};
    ASSERT_TRUE(send_all(fd, hello, 3));
    // The two-byte method reply must be taken off the socket first, or the ten-byte read below
    // would start with it. That second read overwrites the buffer, so buf[1] is then the reply
    // code.
    ASSERT_TRUE(recv_exact(fd, buf, 2));
    ASSERT_TRUE(send_all(fd, c.request.data(), c.request.size()));
    ASSERT_TRUE(recv_exact(fd, buf, 10));
    EXPECT_EQ(buf[1], c.rep);
    ::close(fd);
  }
}

TEST_F(EngineRelay, RulesInOrderFirstMatchWinsElseFinal) {
  // The emulated proxy's server is a closed port, so "final" (proxy-out) shows
  // as a refused connection (5), block as "not allowed" (2), direct as success.
  uint16_t dead = free_port();
  json rules = {
      {{"domain", {"exact.test"}}, {"outbound", "block"}},
      {{"domain_suffix", {"suffix.test"}}, {"outbound", "block"}},
      {{"domain_suffix", {".dot.test"}}, {"outbound", "block"}},
      {{"domain_keyword", {"tracker"}}, {"outbound", "block"}},
      {{"ip_cidr", {"203.0.113.0/24", "2001:db8::/32"}}, {"outbound", "block"}},
      {{"domain", {"localhost"}}, {"ip_is_private", true}, {"outbound", "direct"}},
      {{"ip_cidr", {"127.0.0.0/8"}}, {"outbound", "block"}},  // never reached: the rule above wins
  };
  start(rules, dead);
  struct Case {
    std::string host;
    int rep;
  };
  // "domain" ignores case but wants the whole name, so sub.exact.test falls through to 5.
  // "suffix.test" covers itself and names below it, but not notsuffix.test, which lacks the dot.
  // With a leading dot only names below match: x.dot.test is blocked, dot.test is not.
  std::vector<Case> cases = {
      {"exact.test", 2},         {"EXACT.test", 2},     {"sub.exact.test", 5}, {"suffix.test", 2},
      {"a.b.suffix.test", 2},    {"notsuffix.test", 5}, {"dot.test", 5},       {"x.dot.test", 2},
      {"my-tracker.example", 2}, {"203.0.113.9", 2},    {"2001:db8::1", 2},    {"198.51.100.7", 5},
      {"127.0.0.1", 0},          {"localhost", 0},
  };
  for (auto& c : cases) {
    SocksResult r;
    socks_connect(r, ports_.socks, c.host, echo_.port());
    EXPECT_EQ(r.rep, c.rep) << c.host;
  }
  // Each refused proxy server check is an ERROR line in the engine's form.
  EXPECT_TRUE(engine_->err_contains("ERROR [")) << engine_->err();
  auto err = engine_->err();
  EXPECT_NE(err.find("connection: open connection to sub.exact.test:" + std::to_string(echo_.port()) +
                     " using outbound/vless[proxy-out]: dial tcp 127.0.0.1:" + std::to_string(dead) +
                     ": connect: connection refused"),
            std::string::npos)
      << err;
  // One refusal for each case that expects 5: sub.exact.test, notsuffix.test, dot.test and
  // 198.51.100.7. Blocked and direct connections never try the proxy server.
  EXPECT_EQ(engine_->count("connection refused"), 4u);
}

TEST_F(EngineRelay, ARuleWithoutConditionsMatchesEveryConnection) {
  // The rule without conditions must stay last; placed first, it would also take blocked.test and
  // send it direct.
  json rules = {{{"domain", {"blocked.test"}}, {"outbound", "block"}}, {{"outbound", "direct"}}};
  start(rules, free_port());  // "final" would fail: its proxy server is closed
  SocksResult blocked, direct;
  socks_connect(blocked, ports_.socks, "blocked.test", echo_.port());
  socks_connect(direct, ports_.socks, "127.0.0.1", echo_.port());
  EXPECT_EQ(blocked.rep, 2);
  EXPECT_EQ(direct.rep, 0);
}

TEST_F(EngineRelay, HttpConnectAndForwarding) {
  TestServer origin(TestServer::Mode::Http, AF_INET, "hello from origin");
  json rules = {{{"domain_suffix", {"blocked.test"}}, {"outbound", "block"}}};
  start(rules);
  {
    int fd = connect_loopback(ports_.http);
    ASSERT_TRUE(send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(echo_.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head;
    // The head is read one byte at a time so that nothing after the blank line is consumed; those
    // bytes belong to the tunnel that echo_through reads.
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    EXPECT_EQ(head, "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_TRUE(echo_through(fd, 50000));
    ::close(fd);
  }
  auto target = "127.0.0.1:" + std::to_string(origin.port());
  auto reply = http_request(ports_.http, "GET http://" + target + "/path?q=1 HTTP/1.1\r\nHost: " + target +
                                             "\r\nProxy-Connection: keep-alive\r\nX-Test: yes\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hello from origin");
  auto seen = origin.last_request();
  // The client sent an absolute URL, but the origin must get only the path and query. Ordinary
  // headers pass through, Proxy-Connection is dropped, and Connection: close is sent.
  EXPECT_TRUE(seen.starts_with("GET /path?q=1 HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("X-Test: yes\r\n"), std::string::npos);
  EXPECT_NE(seen.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(seen.find("Proxy-Connection"), std::string::npos);

  EXPECT_EQ(http_request(ports_.http, "GET http://www.blocked.test/ HTTP/1.1\r\nHost: www.blocked.test\r\n\r\n").status,
            403);
  EXPECT_EQ(http_request(ports_.http, "CONNECT www.blocked.test:443 HTTP/1.1\r\n\r\n").status, 403);
  // A proxy request needs the absolute URL; the Host header does not make up for its absence.
  EXPECT_EQ(http_request(ports_.http, "GET /relative HTTP/1.1\r\nHost: x\r\n\r\n").status, 400);
  EXPECT_EQ(http_request(ports_.http, "CONNECT no-port HTTP/1.1\r\n\r\n").status, 400);
  // A destination that refuses: 502.
  EXPECT_EQ(http_request(ports_.http, "CONNECT 127.0.0.1:" + std::to_string(free_port()) + " HTTP/1.1\r\n\r\n").status,
            502);
}

TEST_F(EngineRelay, DeadProxyServerFailsTheRequestWithAnEngineErrorLine) {
  start(json::array(), free_port());
  // The echo server is up, so the 502 can come only from the refused proxy server check.
  EXPECT_EQ(http_request(ports_.http, "CONNECT 127.0.0.1:" + std::to_string(echo_.port()) + " HTTP/1.1\r\n\r\n").status,
            502);
  ASSERT_TRUE(engine_->err_contains("connection refused"));
  // The line the program's upstream monitor counts as a failure.
  for (auto& line : lines_of(engine_->err())) {
    // The assertion above guarantees at least one such line, so this loop cannot pass by checking
    // nothing.
    if (line.find("connection refused") == std::string::npos) continue;
    EXPECT_NE(line.find(" ERROR ["), std::string::npos) << line;
    EXPECT_NE(line.find("connection: open connection"), std::string::npos) << line;
  }
}

TEST_F(EngineRelay, TrafficStreamCountsEveryRelayedByteOnce) {
  start();
  // Opened before any connection, so the sums below start from zero and miss no bytes.
  TrafficStream stream(ports_.api, kSecret);
  ASSERT_TRUE(stream.ok());
  auto first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_NE(stream.head().find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_EQ(stream.head().find("Access-Control"), std::string::npos);
  uint64_t up = (*first)["up"], down = (*first)["down"];
  EXPECT_EQ(up + down, 0u);

  {  // 30000 bytes up, echoed back down, plus 1000 more up that are only sent.
    SocksResult r;
    socks_connect(r, ports_.socks, "127.0.0.1", echo_.port());
    ASSERT_EQ(r.rep, 0);
    ASSERT_TRUE(echo_through(r.fd, 30000));
  }
  {
    int fd = connect_loopback(ports_.http);
    ASSERT_TRUE(send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(echo_.port()) + " HTTP/1.1\r\n\r\n"));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    // These bytes are echoed as well, so each direction ends at 30000 + 1000 = 31000. The CONNECT
    // exchange and the SOCKS handshake are not counted.
    ASSERT_TRUE(echo_through(fd, 1000));
    ::close(fd);
  }
  int lines = 1;
  // Each sample holds only the bytes since the one before, so samples are added up. The loop ends
  // once both sums reach 31000; the exact comparisons after it catch bytes counted twice, which
  // would overshoot.
  while (up < 31000 || down < 31000) {
    auto sample = stream.next();
    ASSERT_TRUE(sample) << "stream ended at up=" << up << " down=" << down;
    ASSERT_TRUE((*sample).contains("up") && (*sample).contains("down"));
    EXPECT_EQ(sample->size(), 2u);
    up += (*sample)["up"].get<uint64_t>();
    down += (*sample)["down"].get<uint64_t>();
    ++lines;
  }
  EXPECT_EQ(up, 31000u);
  EXPECT_EQ(down, 31000u);
  EXPECT_GE(lines, 2);
  // The stream goes on, one line per second, with nothing new to count.
  auto later = stream.next();
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, json({{"down", 0}, {"up", 0}}));
}

TEST_F(EngineRelay, ControlApiNeedsTheSecret) {
  start();
  struct Case {
    std::string path;
    std::string auth;  // the whole Authorization header line, or empty
    int status;
  };
  // The scheme word is case-sensitive, and a query string does not change the path match.
  // "/nowhere" gives 401 without the secret and 404 with it, because the secret is checked before
  // the path.
  std::vector<Case> cases = {
      {"/configs", "", 401},
      {"/configs", "Authorization: Bearer wrong\r\n", 401},
      {"/configs", "Authorization: bearer " + kSecret + "\r\n", 401},
      {"/configs", "Authorization: " + kSecret + "\r\n", 401},
      {"/traffic", "", 401},
      {"/nowhere", "", 401},
      {"/configs", "Authorization: Bearer " + kSecret + "\r\n", 200},
      {"/configs?x=1", "Authorization: Bearer " + kSecret + "\r\n", 200},
      {"/nowhere", "Authorization: Bearer " + kSecret + "\r\n", 404},
  };
  for (auto& c : cases) {
    // auth carries its own line end, so the last "\r\n" forms the blank line that closes the head,
    // also when auth is empty.
    auto r = http_request(ports_.api, "GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.auth + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.auth;
    // Without this header a browser does not let a page from another origin read the answer.
    EXPECT_EQ(r.head.find("Access-Control"), std::string::npos);
    EXPECT_EQ(r.body.find(kSecret), std::string::npos);
  }
  auto configs = api_get(ports_.api, "/configs", kSecret);
  auto doc = json::parse(configs.body);
  EXPECT_EQ(doc["socks-port"], ports_.socks);
  EXPECT_EQ(doc["port"], ports_.http);
}

TEST(EngineApiWithoutSecret, AnswersEveryLocalClient) {
  SandboxHome home;
  Ports ports;
  auto path = home.home() / "config.json";
  // Port 443 only fills in the document: this test opens no connection through the proxy outbound.
  write_file(path, program_config(ports, 443, "").dump());
  EngineProcess engine(home.home(), path);
  ASSERT_TRUE(api_ready(ports.api, ""));
  // 404 instead of 401 shows that the request got past the secret check without an Authorization
  // header.
  EXPECT_EQ(api_get(ports.api, "/nowhere").status, 404);
}

}  // namespace
}  // namespace zentor::testing::engine
