// The probes against loopback servers scripted byte for byte, and against
// ports where nothing listens.
#include "diagnostics/probes.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/ports.hpp"
#include "diagnostics/scripted_server.hpp"
#include "support/http_server.hpp"
#include "support/sandbox.hpp"

namespace zentor::diagnostics {
namespace {

using testing::ScriptedServer;

TEST(TruncateStr, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string five_hundred(500, 'a');
  const Case cases[] = {
      {"", 5, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc... (truncated)"},
      {five_hundred, 500, five_hundred},
      {five_hundred + "b", 500, five_hundred + "... (truncated)"},
      // "é" is two bytes: a cut after its first byte leaves it out whole.
      {"ab\xC3\xA9z", 3, "ab... (truncated)"},
      {"ab\xC3\xA9z", 4, "ab\xC3\xA9... (truncated)"},
      // A four-byte character straddling the limit of a 300-byte cut.
      {std::string(298, 'x') + "\xF0\x9F\x98\x80" + "tail", 300, std::string(298, 'x') + "... (truncated)"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_str(c.text, c.limit), c.expected) << c.text.size() << "/" << c.limit;
}

TEST(Probes, NothingListening) {
  const std::uint16_t port = testing::free_port();
  core::CLASH_API_PORT = testing::free_port();
  const core::EchoService echo{"127.0.0.1", "http://127.0.0.1:9/ip"};

  auto check = check_port(port, "SOCKS5 proxy");
  EXPECT_EQ(check.port, port);
  EXPECT_EQ(check.description, "SOCKS5 proxy");
  EXPECT_FALSE(check.listening);
  EXPECT_EQ(check.response_time_ms, std::nullopt);
  EXPECT_EQ(
      to_json(check).dump(),
      fmt::format(R"({{"port":{},"description":"SOCKS5 proxy","listening":false,"response_time_ms":null}})", port));

  const std::string refused = "Connection refused (os error 111)";
  EXPECT_EQ(test_socks_proxy(port), fmt::format("Cannot connect to SOCKS5 port {}: {}", port, refused));
  EXPECT_EQ(test_http_proxy(port, echo), fmt::format("Cannot connect to HTTP proxy port {}: {}", port, refused));
  EXPECT_TRUE(probe_control_api().starts_with("Connection failed: ")) << probe_control_api();
  EXPECT_TRUE(socks_real_test(port, echo).starts_with("SOCKS5 real test failed: ")) << socks_real_test(port, echo);
  EXPECT_TRUE(http_real_test(port, echo).starts_with("HTTP proxy real test failed: ")) << http_real_test(port, echo);
}

TEST(Probes, ListeningPortIsTimed) {
  ScriptedServer server("");
  auto check = check_port(server.port(), "HTTP proxy");
  EXPECT_TRUE(check.listening);
  ASSERT_TRUE(check.response_time_ms.has_value());
}

TEST(Probes, SocksGreetingAnswers) {
  struct Case {
    std::string reply;
    std::string expected;
  };
  const Case cases[] = {
      {std::string("\x05\x00", 2), "SOCKS5 handshake OK (server chose auth method: 0)"},
      {"\x05\xff", "SOCKS5 handshake OK (server chose auth method: 255)"},
      {"HT", "Unexpected SOCKS response: 48 54"},
      {"", "SOCKS5 partial response (0 bytes): []"},
      {"\x05", "SOCKS5 partial response (1 bytes): [5]"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.reply);
    EXPECT_EQ(test_socks_proxy(server.port()), c.expected);
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0], std::string("\x05\x01\x00", 3));
  }
}

TEST(Probes, HttpConnectAnswers) {
  const core::EchoService echo{"echo.test", "http://echo.test/ip"};
  {
    ScriptedServer server("");
    EXPECT_EQ(test_http_proxy(server.port(), echo), "HTTP proxy: no response (0 bytes)");
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0], "CONNECT echo.test:80 HTTP/1.1\r\nHost: echo.test:80\r\n\r\n");
  }
  {
    ScriptedServer server("HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(test_http_proxy(server.port(), echo), "HTTP proxy response: HTTP/1.1 200 Connection established\r\n\r\n");
  }
  {
    // Only one read of 256 bytes, shown cut at 200, undecodable bytes replaced.
    std::string reply = "HTTP/1.1 407 \xFF" + std::string(400, 'h');
    ScriptedServer server(reply);
    std::string expected = "HTTP/1.1 407 \xEF\xBF\xBD" + std::string(200 - 16, 'h') + "... (truncated)";
    EXPECT_EQ(test_http_proxy(server.port(), echo), "HTTP proxy response: " + expected);
  }
}

TEST(Probes, SilentPeerFailsTheReads) {
  ScriptedServer silent(ScriptedServer::Silent{});
  EXPECT_TRUE(test_socks_proxy(silent.port()).starts_with("SOCKS5 read failed: ")) << test_socks_proxy(silent.port());
  EXPECT_TRUE(test_http_proxy(silent.port(), default_echo_service()).starts_with("HTTP proxy read failed: "));
}

class ControlApiProbe : public ::testing::Test {
 protected:
  void start(int status, std::string body) {
    start_listening([this, status, body](httplib::Server& s) {
      s.Get("/configs", [this, status, body](const httplib::Request& req, httplib::Response& res) {
        authorization_ = req.get_header_value("Authorization");
        res.status = status;
        res.set_content(body, "application/json");
      });
    });
  }
  void start_listening(const std::function<void(httplib::Server&)>& routes) {
    server_.emplace(routes);
    core::CLASH_API_PORT = static_cast<std::uint16_t>(server_->port());
  }
  void TearDown() override { server_.reset(); }
  std::string authorization_;
  std::optional<testing::LoopbackHttpServer> server_;
};

TEST_F(ControlApiProbe, ShowsStatusAndBodyCutAt500) {
  std::string body(501, 'c');
  start(200, body);
  EXPECT_EQ(probe_control_api(), "HTTP 200 OK \u2014 " + std::string(500, 'c') + "... (truncated)");
  // The control API's own secret opens it; the report never shows it.
  EXPECT_EQ(authorization_, core::clash_api_authorization());
  EXPECT_EQ(probe_control_api().find(core::clash_api_secret()), std::string::npos);
}

TEST_F(ControlApiProbe, AnyStatusIsShownWithItsBody) {
  start(401, R"({"message":"Unauthorized"})");
  EXPECT_EQ(probe_control_api(), "HTTP 401 Unauthorized \u2014 {\"message\":\"Unauthorized\"}");
}

TEST_F(ControlApiProbe, BodyOfExactly500BytesIsWhole) {
  start(200, std::string(500, 'd'));
  EXPECT_EQ(probe_control_api(), "HTTP 200 OK \u2014 " + std::string(500, 'd'));
}

TEST_F(ControlApiProbe, BodyIsDecodedByItsDeclaredCharset) {
  start_listening([](httplib::Server& s) {
    s.Get("/configs", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("caf\xE9", "text/plain; charset=ISO-8859-1");
    });
  });
  EXPECT_EQ(probe_control_api(), "HTTP 200 OK \u2014 caf\u00e9");
}

}  // namespace
}  // namespace zentor::diagnostics
