// The HTTP seam's own guarantees, beyond what the feed downloads exercise.
#include <gtest/gtest.h>

#include <mutex>

#include "support/http_server.hpp"
#include "utils/http.hpp"

namespace zentor::http {
namespace {

// A loopback site with two pages: /echo-auth records the Authorization header it received, an
// empty string when there was none, and /to redirects to its target parameter. Handlers run on the
// server's threads, hence the mutex. server_ is declared last so that the mutex and the list exist
// before a request can arrive and outlive the server.
class Pages {
 public:
  Pages()
      : server_([this](httplib::Server& s) {
          s.Get("/echo-auth", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            auth_.push_back(req.get_header_value("Authorization"));
            res.set_content("ok", "text/plain");
          });
          s.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect(req.get_param_value("target"));
          });
        }) {}

  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const { return server_.url(path, host); }
  int port() const { return server_.port(); }
  std::vector<std::string> auth() {
    std::lock_guard lock(mutex_);
    return auth_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> auth_;
  testing::LoopbackHttpServer server_;
};

net::IpAddress loopback() { return *net::IpAddress::parse("127.0.0.1"); }

TEST(Http, PinsAHostNameToGivenAddresses) {
  Pages pages;
  Request req;
  // The .test domain is reserved, so the name leads nowhere without the pin, which supplies the
  // address for this host and port.
  req.url = pages.url("/echo-auth", "nosuch.test");
  req.proxy = Proxy::none();
  req.pins.push_back(Pin{"nosuch.test", static_cast<std::uint16_t>(pages.port()), {loopback()}});
  auto r = perform(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "ok");
}

TEST(Http, TheConnectGuardRefusesAnAddressWhateverLedToIt) {
  Pages pages;
  Request req;
  req.url = pages.url("/echo-auth");
  req.proxy = Proxy::none();
  // The guard is asked about the address itself, so it applies even to a URL that names the
  // address directly. The empty auth list below shows that no request got through.
  req.allow_connect = [](const net::IpAddress&) { return false; };
  auto r = perform(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Request);
  EXPECT_TRUE(r.error().message.ends_with("connection to 127.0.0.1 is not allowed")) << r.error().message;
  EXPECT_TRUE(pages.auth().empty());
}

TEST(Http, CredentialsFromTheUrlFollowOnlyToTheSameHostAndPort) {
  Pages pages;
  const auto port = static_cast<std::uint16_t>(pages.port());
  auto run = [&](const std::string& target) {
    Request req;
    // The target is percent-encoded because its own ":", "/" and "@" must arrive as one query
    // value.
    req.url = pages.url("/to", "bob:pw@127.0.0.1") + "?target=" + httplib::detail::encode_query_param(target);
    req.proxy = Proxy::none();
    req.redirects = follow_up_to(3);
    // The second name leads to the same address and port, so only the host name differs between
    // the runs.
    req.pins.push_back(Pin{"elsewhere.test", port, {loopback()}});
    auto r = perform(req);
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->head.url.contains("bob")) << r->head.url;
  };
  run(pages.url("/echo-auth"));
  run(pages.url("/echo-auth", "elsewhere.test"));
  run(pages.url("/echo-auth", "carol:pw2@elsewhere.test"));
  // Same host and port: bob's credentials are sent again. Another host: none. Another host with
  // credentials in the redirect target: carol's, not bob's.
  EXPECT_EQ(pages.auth(), (std::vector<std::string>{"Basic Ym9iOnB3", "", "Basic Y2Fyb2w6cHcy"}));
}

TEST(Http, WithoutARedirectPolicyARedirectIsTheFinalResponse) {
  Pages pages;
  Request req;
  req.url = pages.url("/to?target=/echo-auth");
  req.proxy = Proxy::none();
  auto r = perform(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->head.status, 302);
  // The location is handed back as the server sent it, still relative, and the target page is not
  // requested.
  EXPECT_EQ(r->head.header("location"), "/echo-auth");
  EXPECT_TRUE(pages.auth().empty());
}

}  // namespace
}  // namespace zentor::http
