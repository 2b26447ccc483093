/*
 * Checks the URL test, which fetches a page through a SOCKS5 proxy and reports success or an error
 * text. Pages supplies the HTTP answers and Socks5Proxy carries the requests, all on loopback.
 * Failures are made with a closed proxy port and with a listener that never answers.
 */
#include "server/url_test.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "net_fixtures.hpp"
#include "socks_proxy.hpp"
#include "support/http_server.hpp"

namespace zentor::server::url_test {
namespace {

// A loopback HTTP server with the pages the URL test meets.
class Pages {
 public:
  std::string url(std::string_view path) const { return server_.url(path); }

 private:
  testing::LoopbackHttpServer server_{[](httplib::Server& s) {
    s.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      // Far larger than the relay's 4096-byte buffer, so the body crosses the proxy in many
      // pieces.
      res.set_content(std::string(200000, 'x'), "text/plain");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    // 599 has no standard reason phrase, so it exercises the fallback text.
    s.Get("/odd", [](const httplib::Request&, httplib::Response& res) { res.status = 599; });
  }};
};

// Redirects are followed and the last answer decides: /redirect leads to /ok and passes, while 404
// and 599 fail with their status text.
TEST(UrlTest, JudgesTheFinalStatusThroughTheProxy) {
  Pages pages;
  testing::Socks5Proxy proxy;
  struct Case {
    std::string path;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"/generate_204", ""},
      {"/ok", ""},
      {"/redirect", ""},
      {"/missing", "HTTP 404 Not Found"},
      {"/odd", "HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    auto r = url_test(pages.url(c.path), kTimeoutMs, proxy.port());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error();
    } else {
      EXPECT_EQ(r ? "success" : r.error(), c.error) << c.path;
    }
  }
  // A lower bound, since following the redirect may open a further connection.
  EXPECT_GE(proxy.connections(), 5);  // a fresh client, so a new connection, each time
}

TEST(UrlTest, RequestFailures) {
  testing::TcpListener closed;
  const auto dead_port = closed.port();
  // Closing frees a port that was just in use, so connecting to it as the proxy is refused.
  closed.close();
  auto refused = url_test("http://127.0.0.1:9/generate_204", kTimeoutMs, dead_port);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("URL test request failed: ")) << refused.error();

  // A page that never answers: the whole-request time-out ends it.
  testing::TcpListener silent;
  testing::Socks5Proxy proxy;
  // The system completes the connection to a listening socket without an accept, so the proxy
  // reports success and the request then waits until 200 ms have passed.
  auto hung = url_test(fmt::format("http://127.0.0.1:{}/generate_204", silent.port()), 200, proxy.port());
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().starts_with("URL test request failed: ")) << hung.error();
}

TEST(UrlTest, StatusTextAndTarget) {
  EXPECT_EQ(status_text(204), "204 No Content");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // An empty setting selects the default target; other text is used unchanged.
  EXPECT_EQ(target(""), kDefaultTarget);
  EXPECT_EQ(target("http://127.0.0.1:1/generate_204"), "http://127.0.0.1:1/generate_204");
}

}  // namespace
}  // namespace zentor::server::url_test
