// The diagnostics report of a live connection: the stand-in engine running on
// the ports connect allocated, the system proxy set through the networksetup
// stand-in, and an IP-echo service on loopback reached through both local
// proxies.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <memory>

#include "commands/connection_state.hpp"
#include "commands/proxy.hpp"
#include "commands/router.hpp"
#include "commands/sidecar_commands.hpp"
#include "config/app_config.hpp"
#include "core/connection_flow.hpp"
#include "core/logs.hpp"
#include "core/ports.hpp"
#include "core/services.hpp"
#include "core/stats.hpp"
#include "diagnostics/report.hpp"
#include "diagnostics/scripted_server.hpp"
#include "e2e/loopback.hpp"
#include "server/store.hpp"
#include "support/http_server.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"

namespace zentor::diagnostics {
namespace {

class ConnectedReport : public testing::SandboxTest {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) ::unsetenv(name);
    services_.open_activity(app_);
    auto settings = config::get_config(app_);
    ASSERT_TRUE(settings);
    settings->tun_mode = false;
    settings->proxy_port = testing::free_port();
    ASSERT_TRUE(config::update_config(app_, *settings));

    server::Server s;
    s.id = "srv-1";
    s.name = "Loopback";
    s.address = "127.0.0.1";
    s.port = upstream_.port();
    s.protocol = "vless";
    s.uuid = "5f0c1a4e-3b0e-4d7e-9a55-0c1f4a6b2d10";
    s.tls = false;
    s.flow = "xtls-rprx-vision";
    s.status = "available";
    s.added_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(server::add_server(app_, s));
  }
  void TearDown() override { (void)core::disconnect(app_, services_); }

  testing::FakeProxyServer upstream_;
  // The echo service answers with the address the request came from.
  testing::LoopbackHttpServer echo_{[](httplib::Server& s) {
    s.Get("/ip", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(fmt::format(R"({{"origin": "{}"}})", req.remote_addr), "application/json");
    });
  }};
  testing::TestApp app_;
  core::Services services_{app_, core::Seams{.echo_service = core::EchoService{"127.0.0.1", echo_.url("/ip")}}};
};

TEST_F(ConnectedReport, DescribesTheLiveConnection) {
  // Something else on 9090 moves the engine's control port elsewhere; the
  // third port check still looks at 9090 while the control API probe follows
  // the engine.
  int squatter = testing::listen_loopback(9090);
  std::unique_ptr<int, void (*)(int*)> release(&squatter, [](int* fd) {
    if (*fd >= 0) ::close(*fd);
  });
  ASSERT_TRUE(core::connect(app_, services_, "srv-1"));
  const auto socks = core::ACTIVE_SOCKS_PORT.load();
  const auto http = core::ACTIVE_HTTP_PORT.load();
  const auto pid = services_.supervisor.pid();
  ASSERT_TRUE(pid);
  ASSERT_EQ(socks, config::get_config(app_)->proxy_port) << "connect took the configured port";

  std::atomic<bool> done{false};
  commands::Reply reply;
  commands::invoke("run_diagnostics", json::Ordered::object(), app_, services_, [&](commands::Reply r) {
    reply = std::move(r);
    done = true;
  });
  ASSERT_TRUE(testing::wait_for([&] { return done.load(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(reply) << reply.error();
  std::ifstream in(reply->get<std::string>());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = json::Ordered::parse(text);

  EXPECT_EQ(doc["connection_state"], "Connected");
  EXPECT_EQ(doc["active_server"].dump(),
            fmt::format(R"({{"name":"Loopback","address":"127.0.0.1","port":{},"protocol":"vless","tls":false,)"
                        R"("transport_type":null,"flow":"xtls-rprx-vision"}})",
                        upstream_.port()));
  EXPECT_EQ(doc["sidecar_status"].dump(), fmt::format(R"({{"status":"Running","pid":{},"process_alive":true}})", *pid));

  EXPECT_EQ(doc["port_checks"][0]["port"], socks);
  EXPECT_TRUE(doc["port_checks"][0]["listening"].get<bool>());
  EXPECT_TRUE(doc["port_checks"][0]["response_time_ms"].is_number_unsigned());
  EXPECT_EQ(doc["port_checks"][1]["port"], http);
  EXPECT_TRUE(doc["port_checks"][1]["listening"].get<bool>());
  EXPECT_EQ(doc["port_checks"][2]["port"], 9090);
  if (squatter >= 0) {
    EXPECT_NE(core::CLASH_API_PORT.load(), 9090);
    EXPECT_TRUE(doc["port_checks"][2]["listening"].get<bool>());
  }

  EXPECT_TRUE(doc["clash_api_response"].get<std::string>().starts_with("HTTP 200 OK \u2014 {"))
      << doc["clash_api_response"];
  EXPECT_EQ(doc["socks_proxy_test"], "SOCKS5 handshake OK (server chose auth method: 0)");
  EXPECT_TRUE(doc["http_proxy_test"].get<std::string>().starts_with("HTTP proxy response: HTTP/1.1 "))
      << doc["http_proxy_test"];
  EXPECT_EQ(doc["socks_real_test"], "HTTP 200 OK via SOCKS5 \u2014 {\"origin\": \"127.0.0.1\"}");
  EXPECT_EQ(doc["http_real_test"], "HTTP 200 OK via HTTP proxy \u2014 {\"origin\": \"127.0.0.1\"}");

  // The engine configuration without the server's UUID or the control API's secret.
  ASSERT_TRUE(doc["singbox_config"].is_string());
  EXPECT_NE(doc["singbox_config"].get<std::string>().find("\"uuid\": \"[redacted]\""), std::string::npos);
  EXPECT_NE(doc["singbox_config"].get<std::string>().find("\"secret\": \"[redacted]\""), std::string::npos);
  EXPECT_EQ(text.find("5f0c1a4e-3b0e-4d7e-9a55-0c1f4a6b2d10"), std::string::npos);
  EXPECT_EQ(text.find(core::clash_api_secret()), std::string::npos);

  EXPECT_EQ(doc["system_proxy"], fmt::format("Proxy mode: manual\nHTTP proxy: 127.0.0.1:{}\n"
                                             "SOCKS proxy: 127.0.0.1:{}\n",
                                             http, socks));
  EXPECT_EQ(doc["errors"], json::Ordered::array());
  // Nothing in the connection changed.
  EXPECT_EQ(services_.connection.get_state().kind(), core::ConnectionState::Kind::Connected);
}

}  // namespace
}  // namespace zentor::diagnostics
