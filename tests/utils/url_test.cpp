// The URL parser's failure descriptions, the non-special forms that share
// links rely on, relative resolution and the form-urlencoded parser.
#include <gtest/gtest.h>

#include "utils/url.hpp"

namespace zentor {
namespace {

// Each input breaks one part of a URL, and the exact description text is compared, so a reworded
// message fails here. Among the boundaries, 70000 is above 65535, 0x100000000 is one past the
// largest 32-bit address, and %00 is refused once decoded to a NUL in the host.
TEST(Url, FailureDescriptions) {
  struct Case {
    const char* input;
    const char* description;
  };
  const Case cases[] = {
      {"no-scheme", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/path", "empty host"},
      {"vless://id@:443", "empty host"},
      {"vless://id@host:70000", "invalid port number"},
      {"vless://id@host:44a3", "invalid port number"},
      {"http://host:99999999999999999999/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"vless://id@[2001:db8::1/", "invalid IPv6 address"},
      {"vless://id@[2001:db8:::1]:443", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://xn--a.com/", "invalid international domain name"},
      {"http://\xE2\x80\x8D.com/", "invalid international domain name"},
      {"http://a%00b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"trojan://pw@ho^st:443", "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto result = url::parse(c.input);
    // href() is reached only when the assertion fails, which is when the result does hold a URL.
    ASSERT_FALSE(result.has_value()) << c.input << " gave " << result->href();
    EXPECT_EQ(result.error(), c.description) << c.input;
  }
  auto base = url::parse("mailto:someone@example.com");
  ASSERT_TRUE(base);
  // A mailto URL has an opaque path, so there is no hierarchy for "other" to resolve against.
  EXPECT_EQ(url::parse("other", &*base).error(), "relative URL with a cannot-be-a-base base");
}

TEST(Url, NonSpecialSchemesKeepHostAndCredentialsAsWritten) {
  auto u = url::parse("vless://a%2Db@ExAmple.COM:443?type=ws#N%20ame");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, "a%2Db");
  EXPECT_EQ(u->hostname(), "ExAmple.COM");  // opaque host: no lower-casing
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->query, "type=ws");
  EXPECT_EQ(u->fragment, "N%20ame");

  // The first colon splits name from password. Bracketed IPv6 is still normalised under a
  // non-special scheme, and port 0 is kept as a real port.
  auto v6 = url::parse("trojan://p%40ss:w rd@[2001:DB8:0:0:0:0:0:1]:0#");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->username, "p%40ss");
  EXPECT_EQ(v6->password, "w%20rd");
  EXPECT_EQ(v6->hostname(), "[2001:db8::1]");
  EXPECT_EQ(v6->port, 0);
  EXPECT_EQ(v6->fragment, "");

  // Non-ASCII in an opaque host is percent-encoded, never converted to Punycode.
  auto idn = url::parse(
      "tuic://u@b\xC3\xBC"
      "cher.de:1");
  ASSERT_TRUE(idn);
  EXPECT_EQ(idn->hostname(), "b%C3%BCcher.de");

  // The literal is split because a hex escape takes all hex digits after it, and the "c" of "cher"
  // is one. A special scheme drops its default port 443 and folds "/a/../b" to "/b".
  auto special = url::parse(
      "HTTPS://B\xC3\xBC"
      "cher.DE:443/a/../b");
  ASSERT_TRUE(special);
  EXPECT_EQ(special->href(), "https://xn--bcher-kva.de/b");
}

TEST(Url, ResolvesRelativeReferencesAgainstABase) {
  auto base = url::parse("https://feeds.example.com/a/b/list.txt?x=1#top");
  ASSERT_TRUE(base);
  const std::pair<const char*, const char*> cases[] = {
      {"other.txt", "https://feeds.example.com/a/b/other.txt"},
      {"../c", "https://feeds.example.com/a/c"},
      {"/root", "https://feeds.example.com/root"},
      {"//mirror.example.net/x", "https://mirror.example.net/x"},
      {"?y=2", "https://feeds.example.com/a/b/list.txt?y=2"},
      {"#frag", "https://feeds.example.com/a/b/list.txt?x=1#frag"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://[::ffff:10.0.0.1]/", "http://[::ffff:a00:1]/"},
  };
  for (const auto& [input, href] : cases) {
    auto u = url::parse(input, &*base);
    ASSERT_TRUE(u) << input << ": " << u.error();
    EXPECT_EQ(u->href(), href) << input;
  }
}

TEST(Url, FormUrlencodedPairs) {
  // The empty piece between "&&" yields no pair, "k=1=2" splits at its first "=", and the lone
  // byte FF becomes U+FFFD.
  const auto pairs = url::parse_form_urlencoded("type=ws&&path=%2Fws%3Fed%3D2048&host&name=a+b%2Bc&bad=%FF&=v&k=1=2");
  const url::QueryPairs expected = {
      {"type", "ws"}, {"path", "/ws?ed=2048"}, {"host", ""}, {"name", "a b+c"}, {"bad", "\xEF\xBF\xBD"}, {"", "v"},
      {"k", "1=2"},
  };
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(url::parse_form_urlencoded("").empty());
}

}  // namespace
}  // namespace zentor
