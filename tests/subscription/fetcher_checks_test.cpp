// The fetcher's two address checks and its lookup filter, without a network.
#include <gtest/gtest.h>

#include "subscription/fetcher.hpp"
#include "support/feed_network.hpp"

namespace zentor::subscription {
namespace {

net::IpAddress ip(const char* text) { return *net::IpAddress::parse(text); }

TEST(IsPrivateIp, JudgesEachRangeByItsBounds) {
  const char* private_addresses[] = {
      "0.0.0.0",
      "0.255.255.255",
      "10.0.0.0",
      "10.255.255.255",
      "127.0.0.1",
      "127.255.255.254",
      "169.254.0.1",
      "169.254.255.255",
      "172.16.0.0",
      "172.31.255.255",
      "192.168.0.0",
      "192.168.255.255",
      "224.0.0.1",
      "239.255.255.255",
      "255.255.255.255",
      "::",
      "::1",
      "::ffff:192.168.1.1",
      "::ffff:127.0.0.1",
      "::10.0.0.1",
      "::0.0.0.1",
      "fc00::",
      "fd00::1",
      "fdff:ffff::1",
      "fe80::1",
      "febf:ffff::1",
  };
  const char* public_addresses[] = {
      "1.1.1.1",         "9.255.255.255",   "11.0.0.0",   "126.255.255.255", "128.0.0.0",   "169.253.255.255",
      "169.255.0.0",     "172.15.255.255",  "172.32.0.0", "192.167.255.255", "192.169.0.0", "223.255.255.255",
      "240.0.0.1",       "255.255.255.254", "100.64.0.1", "198.18.0.1",      "203.0.113.7", "::ffff:203.0.113.7",
      "::203.0.113.7",   "2001:db8::1",     "fbff::1",    "fec0::1",         "ff02::1",     "::1:0:0:1",
      "::fffe:10.0.0.1",
  };
  for (const char* a : private_addresses) EXPECT_TRUE(is_private_ip(ip(a))) << a;
  for (const char* a : public_addresses) EXPECT_FALSE(is_private_ip(ip(a))) << a;
}

TEST(ValidateSubscriptionUrl, RefusesWhatPointsInward) {
  constexpr const char* kPrivate = "URL points to a private/internal IP address";
  constexpr const char* kInternal = "URL points to an internal hostname";
  struct Case {
    const char* url;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"ftp://example.com/feed", "Unsupported URL scheme: 'ftp'. Only http and https are allowed."},
      {"FILE:///etc/passwd", "Unsupported URL scheme: 'file'. Only http and https are allowed."},
      {"not a url", "Invalid URL: relative URL without a base"},
      {"http://exa mple.com/", "Invalid URL: invalid domain character"},
      {"http://LocalHost/feed", kInternal},
      {"http://ip6-localhost/", kInternal},
      {"https://ip6-loopback:8443/", kInternal},
      {"http://localhost.localdomain/", kInternal},
      {"http://localhost./feed", nullptr},  // the name test passes; its lookup is judged later
      {"http://127.0.0.1/", kPrivate},
      {"http://0x7f.1/", kPrivate},
      {"http://2130706433/", kPrivate},
      {"http://127.1/", kPrivate},
      {"http://[::1]/", kPrivate},
      {"http://[::]/", kPrivate},
      {"http://[::ffff:192.168.1.1]/", kPrivate},
      {"http://[::10.0.0.1]/", kPrivate},
      {"http://[fd00::1]/", kPrivate},
      {"http://[fe80::1]/", kPrivate},
      {"http://192.168.1.1:8080/sub", kPrivate},
      {"http://[::ffff:203.0.113.7]/", nullptr},
      {"http://[2001:db8::1]/", nullptr},
      {"http://100.64.0.1/", nullptr},
      {"http://198.18.0.1/", nullptr},
      {"http://240.0.0.1/", nullptr},
      {"http://[ff02::1]/", nullptr},
      {"https://user:pass@feeds.example.com/s?token=1", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_subscription_url(c.url);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.url << ": " << r.error();
    } else {
      EXPECT_EQ(r ? std::string("passed") : r.error(), c.error) << c.url;
    }
  }
}

TEST(ResolvePublic, KeepsOnlyPublicAnswersInResolverOrder) {
  auto network = testing::loopback_feed_network(
      {
          {"mixed.test", {"10.0.0.5", "203.0.113.7", "127.0.0.2", "2001:db8::1"}},
          {"inward.test", {"127.0.0.1", "::1"}},
      },
      {});
  auto mixed = resolve_public("mixed.test", 443, *network);
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(*mixed, (std::vector<net::IpAddress>{ip("203.0.113.7"), ip("2001:db8::1")}));

  EXPECT_EQ(resolve_public("inward.test", 80, *network).error(),
            "Host 'inward.test' resolves only to private/internal addresses \u2014 refusing to fetch.");
  EXPECT_EQ(resolve_public("nowhere.test", 80, *network).error(),
            "DNS lookup for 'nowhere.test' failed: Name or service not known");
}

TEST(ResolvePublic, TakesAnAddressLiteralWithoutALookup) {
  FetchNetwork network = product_fetch_network();
  bool looked_up = false;
  network.lookup = [&](const std::string&, std::uint16_t) -> std::expected<std::vector<net::IpAddress>, std::string> {
    looked_up = true;
    return std::unexpected(std::string("no"));
  };
  auto v6 = resolve_public("[2001:db8::1]", 443, network);
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(*v6, std::vector<net::IpAddress>{ip("2001:db8::1")});
  EXPECT_TRUE(resolve_public("203.0.113.7", 80, network));
  EXPECT_FALSE(looked_up);
}

}  // namespace
}  // namespace zentor::subscription
