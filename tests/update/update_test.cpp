// The update check: version comparison, the manifest, and whole checks against
// a loopback site (never the real one).
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>

#include "commands/router.hpp"
#include "core/canned_http.hpp"
#include "core/services.hpp"
#include "diagnostics/scripted_server.hpp"
#include "proxy/fake_networksetup.hpp"
#include "support/http_server.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "update/check.hpp"

namespace zentor::update {
namespace {

TEST(IsNewer, ComparesNumbersPlaceByPlace) {
  struct Case {
    std::string candidate;
    std::string reference;
    bool newer;
  };
  // A component that fails to parse is removed, not read as zero, so the later ones move up a
  // place. "4294967296.0.1" loses a number just past the 32-bit unsigned range and becomes 0.1,
  // below 0.2; "1.-1" becomes 1, equal to 1.0. Leading lower-case "v"s are stripped but "V" is
  // not, which costs "V1.0" its first component.
  const Case cases[] = {
      {"0.2.1", "0.2.0", true},
      {"v0.2.1", "0.2.0", true},
      {"vv0.3", "0.2.0", true},
      {"0.2", "0.2.0", false},
      {"0.2.0.0", "0.2.0", false},
      {"0.2.0", "0.2.0", false},
      {"0.1.9", "0.2.0", false},
      {"0.10.0", "0.9.9", true},
      {"0.2.1-beta", "0.2.0", false},      // the last component is dropped: 0.2
      {"1.0.0-rc1", "0.2.0", true},        // 1.0
      {"V1.0", "0.2.0", false},            // the first component fails: 0
      {"1..3", "1.2", true},               // the empty component is dropped: 1.3
      {"4294967296.0.1", "0.2.0", false},  // too large, dropped: 0.1
      {"+1.0", "0.2.0", true},
      {"1.-1", "1.0", false},
      {"0.2.0.1", "0.2.0", true},
  };
  for (const auto& c : cases) {
    auto r = is_newer(c.candidate, c.reference);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(r) << c.candidate << ": " << r.error();
    EXPECT_EQ(*r, c.newer) << c.candidate << " vs " << c.reference;
  }
}

// An error needs every component to fail. "1-beta" is a single component and leaves nothing,
// whereas "0.2.1-beta" above still has 0.2 to compare. The message repeats the text as given, any
// leading "v" included.
TEST(IsNewer, NoNumberAtAllIsAnError) {
  for (std::string text : {"", "abc", "v", "vvv", "1-beta", "...", "+", "V"}) {
    auto r = is_newer(text, "0.2.0");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "Invalid version: " + text);
  }
  // The candidate is judged first; the reference only after it.
  EXPECT_EQ(is_newer("x", "y").error(), "Invalid version: x");
  // The candidate has to be valid here, or its own error would hide the one for the reference.
  EXPECT_EQ(is_newer("1.0", "y").error(), "Invalid version: y");
}

// The text comes back as written, "v" included; stripping belongs to is_newer. Unrelated fields
// are ignored.
TEST(ManifestVersion, ReadsTheTextVersion) {
  EXPECT_EQ(manifest_version(R"({"version":"v0.3.0","notes":"x","size":5})").value(), "v0.3.0");
  // In turn: the field is missing, it is a number, the top level is not an object, the text is not
  // JSON, the body is empty.
  for (const char* body : {R"({"latest":"0.3.0"})", R"({"version":3})", R"("0.3.0")", "not json", ""}) {
    auto r = manifest_version(body);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().starts_with("Failed to parse version.json: ")) << r.error();
  }
  EXPECT_EQ(manifest_version(R"({"latest":"0.3.0"})").error(), "Failed to parse version.json: missing field `version`");
}

// Fixture for whole checks. serve() or set_site() chooses the site, then check() calls the update
// code directly while run() goes through the command router; both ask the same site. services_ is
// built from app_ and a pointer to tool_, so those two are declared first and destroyed after it.
class UpdateCheck : public testing::SandboxTest {
 protected:
  // A proxy variable inherited from the developer's shell would be used ahead of the system
  // settings and send the loopback requests elsewhere.
  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override { server_.reset(); }
  // The site that the check, called directly or through the command, asks.
  void set_site(Site base) {
    site_ = std::move(base);
    // The site is handed over when Services is constructed, so a new site needs a new Services,
    // built after site_ has been assigned.
    services_ = std::make_unique<core::Services>(app_, core::Seams{.tools = &tool_, .update_site = site_});
  }
  // Three outcomes: an error, an empty optional when there is nothing newer, or the release found.
  auto check() { return check_for_updates(site_, tool_); }
  // A site whose manifest answers with this status and body.
  void serve(int status, std::string body) {
    // Status and body are captured by value because the handler runs after serve() has returned.
    server_.emplace([status, body](httplib::Server& s) {
      s.Get("/version.json", [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
      });
    });
    // The port is known only once the server is up. The base has no path, since the check appends
    // "/version.json" itself.
    set_site(server_->url(""));
  }
  // The command through the router.
  commands::Reply run() {
    std::atomic<bool> done{false};
    commands::Reply reply;
    // The reply arrives through a callback that may run on another thread. It is stored before
    // done is set, so once the loop below sees done, the reply is complete.
    commands::invoke("check_for_updates", json::Ordered::object(), app_, *services_, [&](commands::Reply r) {
      reply = std::move(r);
      done = true;
    });
    // ASSERT_TRUE cannot be used in a function that returns a value, hence EXPECT_TRUE.
    EXPECT_TRUE(testing::wait_for([&] { return done.load(); }, std::chrono::seconds(30)));
    return reply;
  }

  testing::FakeNetworkSetup tool_;  // no system proxy
  testing::TestApp app_;
  Site site_;
  std::unique_ptr<core::Services> services_ = std::make_unique<core::Services>(app_, core::Seams{.tools = &tool_});
  std::optional<testing::LoopbackHttpServer> server_;
};

// No site means the built-in one. The expected results of the checks below depend on the current
// version being 0.2.0, so a version bump has to revisit them.
TEST_F(UpdateCheck, DefaultSiteIsTheProductsOwn) {
  EXPECT_EQ(manifest_url(std::nullopt), "https://zentor.app/version.json");
  EXPECT_EQ(download_url(std::nullopt), "https://zentor.app/downloads");
  EXPECT_EQ(current_version(), "0.2.0");
}

TEST_F(UpdateCheck, NewerReleaseIsOffered) {
  serve(200, R"({"version":"v0.2.1","published":"2026-12-01"})");
  auto reply = run();
  ASSERT_TRUE(reply) << reply.error();
  // The whole dump is compared, which fixes the key order, keeps the "v" of the manifest's version
  // and shows that "published" is not passed on.
  EXPECT_EQ(reply->dump(), fmt::format(R"({{"current_version":"0.2.0","latest_version":"v0.2.1",)"
                                       R"("download_url":"{}/downloads"}})",
                                       site(site_)));
}

TEST_F(UpdateCheck, SameOrOlderReleaseIsNull) {
  serve(200, R"({"version":"0.2.0.0"})");
  auto reply = run();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
}

TEST_F(UpdateCheck, FailuresKeepTheirTexts) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The 404 row carries a valid, much newer version, so it passes only if the status is judged
  // before the body.
  const Case cases[] = {
      {404, R"({"version":"9.9.9"})", "HTTP 404 Not Found"},
      {503, "", "HTTP 503 Service Unavailable"},
      {200, R"({"name":"zentor"})", "Failed to parse version.json: missing field `version`"},
      {200, R"({"version":"beta"})", "Invalid version: beta"},
  };
  for (const auto& c : cases) {
    std::optional<testing::LoopbackHttpServer> server;
    server.emplace([&c](httplib::Server& s) {
      s.Get("/version.json", [&c](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        res.set_content(c.body, "application/json");
      });
    });
    set_site(server->url(""));
    auto r = check();
    // The server is stopped before the checks, while the case its handler refers to is still in
    // scope.
    server.reset();
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(UpdateCheck, NoSiteAndSilentSite) {
  // Nothing listens on this port, so the connection is refused. The end of the message comes from
  // lower layers, so only the part naming the URL is compared.
  auto closed = testing::free_port();
  set_site(fmt::format("http://127.0.0.1:{}", closed));
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(fmt::format("Failed to fetch http://127.0.0.1:{}/version.json: ", closed)))
      << refused.error();

  // Accepts, never answers: the whole-request time-out ends it.
  testing::ScriptedServer silent(testing::ScriptedServer::Silent{});
  set_site(fmt::format("http://127.0.0.1:{}", silent.port()));
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(fmt::format("Failed to fetch {}: ", manifest_url(site_)))) << r.error();
}

TEST_F(UpdateCheck, GoesThroughTheSystemWebProxy) {
  // Content-Length must match the body: {"version":"0.3.0"} is 19 bytes. Change both together.
  testing::CannedHttpServer proxy(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
      R"({"version":"0.3.0"})");
  tool_.set("Wi-Fi", "web", {"127.0.0.1", std::to_string(proxy.port()), true});
  // The .invalid domain is reserved and does not resolve, so an answer can only have come through
  // the proxy.
  set_site("http://updates.invalid");
  auto r = check();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->latest_version, "0.3.0");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A plain HTTP request to a proxy carries the full URL in its first line, not just the path.
  EXPECT_TRUE(proxy.requests()[0].starts_with("GET http://updates.invalid/version.json HTTP/1.1\r\n"))
      << proxy.requests()[0];
  EXPECT_EQ(proxy.requests()[0].find("User-Agent"), std::string::npos) << "no user agent is sent";
}

TEST_F(UpdateCheck, EnvironmentProxyComesFirst) {
  testing::CannedHttpServer proxy(
      "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
      R"({"version":"0.1.0"})");
  // The system proxy points at a port where nothing listens, so the check succeeds only if the
  // environment's proxy is used instead.
  tool_.set("Wi-Fi", "web", {"127.0.0.1", std::to_string(testing::free_port()), true});
  ::setenv("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
  set_site("http://updates.invalid");
  // The variable is cleared right after this call, before an ASSERT can leave the test early and
  // let it affect later ones.
  auto r = check();
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r) << r.error();
  // 0.1.0 is older than the current version: a successful check with nothing to offer.
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace zentor::update
