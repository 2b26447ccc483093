// Downloads against loopback servers. The made-up names resolve through the
// test network to 127.0.0.1, the one address it lets through the filter.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "subscription/fetcher.hpp"
#include "support/feed_network.hpp"
#include "support/http_server.hpp"

namespace zentor::subscription {
namespace {

constexpr std::size_t kCap = kFeedSizeCap;

// Serves a piece of `total` bytes of 'x' at a time through the provider.
bool serve_bytes(std::size_t offset, std::size_t total, httplib::DataSink& sink) {
  static const std::string piece(65'536, 'x');
  std::size_t n = std::min(piece.size(), total - offset);
  return sink.write(piece.data(), n);
}

class Feeds {
 public:
  Feeds()
      : server_([this](httplib::Server& s) {
          s.Get("/feed", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            last_headers_ = req.headers;
            res.set_content("vless://one\nvless://two\n", "text/plain");
          });
          s.Get("/invalid-utf8", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string("ok\xff\xfe!", 5), "text/plain");
          });
          s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
          s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content("nope", "text/plain");
          });
          s.Get("/missing-and-huge", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content_provider(kCap + 1, "text/plain",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                       return serve_bytes(offset, kCap + 1, sink);
                                     });
          });
          s.Get("/exactly-cap", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(kCap, 'x'), "text/plain");
          });
          s.Get("/declared-over-cap", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(kCap + 1, "text/plain",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                       return serve_bytes(offset, kCap + 1, sink);
                                     });
          });
          s.Get("/streamed-over-cap", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain",
                                             [sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                               if (sent >= kCap + 1) {
                                                 sink.done();
                                                 return true;
                                               }
                                               std::size_t before = sent;
                                               sent += std::min<std::size_t>(65'536, kCap + 1 - sent);
                                               return serve_bytes(before, sent, sink);
                                             });
          });
          s.Get("/cut-short", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(100, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
              sink.write("0123456789", 10);
              return false;
            });
          });
          s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            int left = std::stoi(req.matches[1]);
            if (left == 0) {
              res.set_content("arrived", "text/plain");
            } else {
              res.set_redirect(fmt::format("/hop/{}", left - 1));
            }
          });
          // A feed address holding its access token in the path.
          s.Get(R"(/c/(\w+)/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int left = std::stoi(req.matches[2]);
            res.set_redirect(fmt::format("/c/{}/hop/{}?token=T0KEN#FRAG", req.matches[1].str(), left - 1));
          });
          s.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect(req.get_param_value("target"), 307);
          });
          s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            released_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
            res.set_content("late", "text/plain");
          });
        }) {}
  ~Feeds() { release(); }

  std::string url(std::string_view path, std::string_view host = "feed.test") const { return server_.url(path, host); }
  // The headers of the last request for "/feed".
  httplib::Headers last_headers() {
    std::lock_guard lock(mutex_);
    return last_headers_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  httplib::Headers last_headers_;
  testing::LoopbackHttpServer server_;
};

class FetchTest : public ::testing::Test {
 protected:
  std::shared_ptr<const FetchNetwork> network_ = testing::loopback_feed_network(testing::HostTable{
      {"feed.test", {"127.0.0.1"}},
      {"dotted.test.", {"127.0.0.1"}},
      {"other.test", {"127.0.0.1"}},
      {"mixed.test", {"10.0.0.5", "127.0.0.1"}},
      {"private.test", {"127.0.0.2", "192.168.1.1"}},
  });
  Feeds feeds_;

  std::expected<std::string, std::string> fetch(const std::string& url) {
    return fetch_subscription_content(url, kFeedTimeoutSecs, network_);
  }
};

TEST_F(FetchTest, DownloadsThroughThePinnedAddressWithItsUserAgentAndCredentials) {
  auto body = fetch(feeds_.url("/feed").replace(0, 7, "http://alice:s%40cret@"));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "vless://one\nvless://two\n");
  auto headers = feeds_.last_headers();
  auto header = [&](const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("(none)") : it->second;
  };
  EXPECT_EQ(header("User-Agent"), "Zentor/1.0");
  EXPECT_EQ(header("Authorization"), "Basic YWxpY2U6c0BjcmV0");  // alice:s@cret
  EXPECT_EQ(header("Accept-Encoding"), "(none)");

  // Only the public answer of a mixed name is used: 10.0.0.5 is never tried.
  auto mixed = fetch(feeds_.url("/feed", "mixed.test"));
  EXPECT_TRUE(mixed) << mixed.error();
  // A name written with its final dot is pinned as written.
  auto dotted = fetch(feeds_.url("/feed", "dotted.test."));
  EXPECT_TRUE(dotted) << dotted.error();
}

TEST_F(FetchTest, RefusesBeforeConnectingWhenTheHostPointsInward) {
  EXPECT_EQ(fetch(feeds_.url("/feed", "127.0.0.1")).error(), "URL points to a private/internal IP address");
  EXPECT_EQ(fetch(feeds_.url("/feed", "localhost")).error(), "URL points to an internal hostname");
  EXPECT_EQ(fetch(feeds_.url("/feed", "private.test")).error(),
            "Host 'private.test' resolves only to private/internal addresses \u2014 refusing to fetch.");
  EXPECT_EQ(fetch(feeds_.url("/feed", "unknown.test")).error(),
            "DNS lookup for 'unknown.test' failed: Name or service not known");
  EXPECT_EQ(fetch("ftp://feed.test/feed").error(), "Unsupported URL scheme: 'ftp'. Only http and https are allowed.");
}

TEST_F(FetchTest, DecodesTheBodyLossilyAndAcceptsAnEmptyOne) {
  EXPECT_EQ(fetch(feeds_.url("/invalid-utf8")).value_or("failed"), "ok\uFFFD\uFFFD!");
  EXPECT_EQ(fetch(feeds_.url("/empty")).value_or("failed"), "");
}

TEST_F(FetchTest, ReportsAFailedStatusBeforeAnySizeTest) {
  EXPECT_EQ(fetch(feeds_.url("/status/404")).error(), "HTTP error: 404 Not Found");
  EXPECT_EQ(fetch(feeds_.url("/status/503")).error(), "HTTP error: 503 Service Unavailable");
  EXPECT_EQ(fetch(feeds_.url("/status/599")).error(), "HTTP error: 599 <unknown status code>");
  EXPECT_EQ(fetch(feeds_.url("/missing-and-huge")).error(), "HTTP error: 404 Not Found");
}

TEST_F(FetchTest, CapsTheBodyAtTenMebibytes) {
  auto exact = fetch(feeds_.url("/exactly-cap"));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), kCap);

  EXPECT_EQ(fetch(feeds_.url("/declared-over-cap")).error(),
            "Response too large per Content-Length: 10485761 bytes (cap 10485760)");

  auto streamed = fetch(feeds_.url("/streamed-over-cap"));
  ASSERT_FALSE(streamed);
  const std::string prefix = "Response body exceeds 10485760-byte cap (already buffered ";
  ASSERT_TRUE(streamed.error().starts_with(prefix) && streamed.error().ends_with(" bytes)")) << streamed.error();
  // The count is what was held before the refused piece: never past the cap.
  const auto held = std::stoull(streamed.error().substr(prefix.size()));
  EXPECT_LE(held, kCap);
  EXPECT_GT(held, kCap - 2 * 65'536);
}

TEST_F(FetchTest, ABodyCutShortIsAReadFailure) {
  auto r = fetch(feeds_.url("/cut-short"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read response body: ")) << r.error();
}

TEST_F(FetchTest, FollowsThreeRedirectsAndRefusesTheFourth) {
  EXPECT_EQ(fetch(feeds_.url("/hop/3")).value_or("failed"), "arrived");
  auto four = fetch(feeds_.url("/hop/4"));
  ASSERT_FALSE(four);
  EXPECT_TRUE(four.error().starts_with("HTTP request failed: ")) << four.error();
  EXPECT_TRUE(four.error().ends_with("too many redirects (max 3)")) << four.error();
}

TEST_F(FetchTest, ChecksEveryRedirectTargetLikeTheFirstAddress) {
  auto via = [&](const std::string& target) {
    return fetch(feeds_.url("/to") + "?target=" + httplib::detail::encode_query_param(target));
  };
  // Another name that resolves to an allowed address is looked up, pinned and followed.
  EXPECT_EQ(via(feeds_.url("/feed", "other.test")).value_or("failed"), "vless://one\nvless://two\n");

  struct Case {
    std::string target;
    std::string cause;
  };
  const Case refused[] = {
      {feeds_.url("/feed", "127.0.0.1"), "redirect blocked: URL points to a private/internal IP address"},
      {feeds_.url("/feed", "[::1]"), "redirect blocked: URL points to a private/internal IP address"},
      {feeds_.url("/feed", "localhost"), "redirect blocked: URL points to an internal hostname"},
      {feeds_.url("/feed", "private.test"),
       "redirect blocked: Host 'private.test' resolves only to private/internal addresses \u2014 refusing to fetch."},
      {"file:///etc/passwd", "redirect blocked: Unsupported URL scheme: 'file'. Only http and https are allowed."},
      {"http://[zz]/", "redirect URL invalid: invalid IPv6 address"},
  };
  for (const auto& c : refused) {
    auto r = via(c.target);
    ASSERT_FALSE(r) << c.target;
    EXPECT_TRUE(r.error().starts_with("HTTP request failed: ")) << r.error();
    EXPECT_TRUE(r.error().ends_with(c.cause)) << r.error();
  }
}

TEST_F(FetchTest, ErrorTextsShowOnlySchemeHostAndPort) {
  const std::string origin = feeds_.url("", "feed.test");
  const std::string with_user = origin.substr(0, 7) + "alice:PASSW0RD@" + origin.substr(7);
  const std::string secret_target = feeds_.url("/SECRET/x?token=T0KEN#FRAG", "127.0.0.1");
  const std::string cases[] = {
      with_user + "/c/SECRET/hop/4?token=T0KEN#FRAG",  // one redirect too many
      with_user + "/to?target=" + httplib::detail::encode_query_param(secret_target) + "&token=T0KEN",
      origin + "/to?target=" + httplib::detail::encode_query_param("http://[zz]/SECRET?token=T0KEN"),
      origin + "/to?target=" + httplib::detail::encode_query_param("ftp://feed.test/SECRET?token=T0KEN"),
  };
  for (const auto& address : cases) {
    auto r = fetch(address);
    ASSERT_FALSE(r) << address;
    EXPECT_TRUE(r.error().starts_with("HTTP request failed: error following redirect for url (")) << r.error();
    for (const char* secret : {"SECRET", "T0KEN", "FRAG", "alice", "PASSW0RD"}) {
      EXPECT_EQ(r.error().find(secret), std::string::npos) << secret << " in " << r.error();
    }
  }
  EXPECT_NE(fetch(cases[0]).error().find("(" + origin + ")"), std::string::npos);
}

TEST_F(FetchTest, GoesDirectlyWhateverProxyTheEnvironmentNames) {
  // Nothing listens on port 1: a download sent through this proxy would fail.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, "http://127.0.0.1:1", 1);
  }
  auto body = fetch(feeds_.url("/feed"));
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  EXPECT_TRUE(body) << body.error();
}

TEST_F(FetchTest, TheTimeOutBoundsTheWholeExchange) {
  auto r = fetch_subscription_content(feeds_.url("/slow"), 1, network_);
  feeds_.release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("HTTP request failed: ")) << r.error();
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

TEST_F(FetchTest, TheHostLookupCountsAgainstTheTimeOut) {
  // A resolver that never answers until released; its state outlives the
  // test, since the abandoned lookup finishes on a thread of its own.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto network = std::make_shared<FetchNetwork>(*testing::loopback_feed_network({}));
  network->lookup = [gate](const std::string&,
                           std::uint16_t) -> std::expected<std::vector<net::IpAddress>, std::string> {
    std::unique_lock lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->open; });
    return std::unexpected(std::string("Name or service not known"));
  };
  auto r = fetch_subscription_content("http://hanging.test/feed?token=T0KEN", 1, network);
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DNS lookup for 'hanging.test' failed: timed out");
}

}  // namespace
}  // namespace zentor::subscription
