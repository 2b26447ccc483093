// Feed layout detection, the two text layouts and the server cap.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subscription/formats.hpp"
#include "subscription/parser.hpp"
#include "support/parsed_server_text.hpp"
#include "utils/base64.hpp"
#include "utils/log.hpp"

namespace zentor::subscription {
namespace {

using testing::describe;

// The path and the name are both encoded: "%2Fws" has to come out as "/ws", and the plus sign
// tests how the name is decoded.
constexpr const char* kVless = "vless://8c3e-11@vless.example:443?security=tls&type=ws&path=%2Fws#My+Server";
constexpr const char* kVmessJson = R"({"add":"vm.example","port":8443,"id":"u-1","ps":"VM"})";
constexpr const char* kSs = "ss://YWVzLTI1Ni1nY206cGFzcw==@ss.example:8388#SS";
constexpr const char* kTrojan = "trojan://pw@tr.example:443#TR";
constexpr const char* kHy2 = "hy2://pw@hy.example:8443#HY";
// Has no "#" part, unlike the other links, and uses the long spelling of the scheme. Both
// spellings give the protocol "hysteria2".
constexpr const char* kHysteria2 = "hysteria2://pw@hy2.example:8443";
constexpr const char* kTuic = "tuic://uid:pw@tuic.example:443#TU";

// A VMess link carries its settings as Base64 over JSON, so the JSON above stays readable and is
// wrapped here.
std::string vmess_link() { return "vmess://" + base64::encode(kVmessJson); }

std::string b64(std::string_view text) { return base64::encode(text); }

// A link that differs per index, for the cap tests.
std::string trojan_line(int i) { return "trojan://pw" + std::to_string(i) + "@h.example:443\n"; }

// Protocol and address together show which links were read and in what order, without comparing
// whole records.
std::vector<std::string> protocols(const ServerList& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.protocol + " " + s.address);
  return out;
}

TEST(DetectFormat, ChoosesTheLayoutFromTheText) {
  const std::string links = std::string(kTrojan) + "\n" + kSs + "\n";
  std::string wrapped = b64(links + links + links);
  // Breaks the text into lines of 76 characters. The first break lands at index 76, the next line
  // begins at 77 and ends before 153, so each step is 77: the 76 characters plus the break just
  // inserted.
  for (std::size_t i = 76; i < wrapped.size(); i += 77) wrapped.insert(i, "\n");
  struct Case {
    std::string text;
    SubscriptionFormat format;
  };
  // The rows follow the order of decisions. Text that parses as JSON is Sip008 if its root has
  // "servers" without "outbounds", and SingboxJson otherwise, even when "outbounds" is a number.
  // Other text is Base64 only if it decodes to UTF-8 containing a link. All that remains, blank
  // text included, is UrlList.
  const std::vector<Case> cases = {
      {"", SubscriptionFormat::UrlList},
      {" \t\r\n", SubscriptionFormat::UrlList},
      {R"({"outbounds": 5})", SubscriptionFormat::SingboxJson},
      {R"({"servers": []})", SubscriptionFormat::Sip008},
      {R"({"servers": [], "outbounds": []})", SubscriptionFormat::SingboxJson},
      {"\n  [1, 2]  \n", SubscriptionFormat::SingboxJson},
      {R"({"version": 1})", SubscriptionFormat::SingboxJson},
      {R"({"a": {"servers": []}})", SubscriptionFormat::SingboxJson},  // only the root's keys count
      {"\u00a0"
       R"({"servers": []})"
       "\u2028",
       SubscriptionFormat::Sip008},
      {R"({"servers": [})", SubscriptionFormat::UrlList},  // not JSON: on to Base64, then links
      {links, SubscriptionFormat::UrlList},
      {b64(links), SubscriptionFormat::Base64},
      {wrapped, SubscriptionFormat::Base64},
      {"  " + b64(links) + "\r\n", SubscriptionFormat::Base64},
      {b64("no links in here"), SubscriptionFormat::UrlList},
      {b64("ss://\xff\xfe"), SubscriptionFormat::UrlList},  // decodes, but not to UTF-8
      // Base64 without its padding, and in the URL-safe alphabet, is still Base64.
      {base64::encode("trojan://pw@a:1", base64::Padding::None), SubscriptionFormat::Base64},
      {base64::encode("trojan://pw@a:1???", base64::Padding::None, base64::Alphabet::UrlSafe),
       SubscriptionFormat::Base64},
      // A byte-order mark in front changes nothing.
      {"\xEF\xBB\xBF"
       R"({"servers": []})",
       SubscriptionFormat::Sip008},
      {"\xEF\xBB\xBF" + b64(links), SubscriptionFormat::Base64},
  };
  for (const auto& c : cases) {
    // Comparing names instead of enum values makes a failure print the two layouts in words.
    EXPECT_EQ(format_name(detect_format(c.text)), format_name(c.format)) << c.text;
  }
}

TEST(DetectFormat, NamesRoundTrip) {
  for (auto f : {SubscriptionFormat::UrlList, SubscriptionFormat::Base64, SubscriptionFormat::SingboxJson,
                 SubscriptionFormat::Sip008}) {
    EXPECT_EQ(format_from_name(format_name(f)), f);
  }
  EXPECT_EQ(format_name(SubscriptionFormat::SingboxJson), "singbox-json");
  // "Auto" is not a layout, so looking it up gives no value; a caller has to deal with it before
  // asking for a layout by name.
  EXPECT_FALSE(format_from_name(kFormatAuto).has_value());
}

TEST(UrlList, ReadsEveryScheme_SkipsCommentsBlanksAndForeignLines) {
  // Mixes both line endings with leading spaces and a tab. Two comment lines, a blank one, the
  // socks5 and https lines and the upper-case "VLESS" are passed over without an error, since
  // schemes are matched by exact case. Eight servers remain, and the last link shows that a final
  // line without a newline is still read.
  const std::string feed = std::string("# my feed\r\n") + "\r\n" + "  " + kVless + "\r\n" + "\t" + vmess_link() + "\n" +
                           "#" + kTrojan + "\n" + "socks5://u:p@s.example:1080\n" + "https://example.com/page\n" +
                           "VLESS://upper@case.example:1\n" + kSs + "\n" + kTrojan + "\n" + kHy2 + "\n" + kHysteria2 +
                           "\n" + kTuic + "\n" + kTrojan;  // no final newline
  auto servers = parse_url_list(feed);
  ASSERT_TRUE(servers.has_value()) << servers.error();
  EXPECT_EQ(protocols(*servers),
            (std::vector<std::string>{"vless vless.example", "vmess vm.example", "ss ss.example", "trojan tr.example",
                                      "hysteria2 hy.example", "hysteria2 hy2.example", "tuic tuic.example",
                                      "trojan tr.example"}));
  // The feed's copy of the VLESS parser reads "+" in the name as a space.
  EXPECT_EQ((*servers)[0].name, "My Server");
  EXPECT_EQ((*servers)[0].ws_path, "/ws");
  // Each line gives exactly what its scheme's parser gives.
  EXPECT_EQ(describe((*servers)[1]), describe(*server::parse_vmess_url(vmess_link())));
  EXPECT_EQ(describe((*servers)[6]), describe(*server::parse_tuic_url(kTuic)));
}

TEST(UrlList, OneBadLineFailsTheWholeFeed) {
  std::string feed;
  for (int i = 0; i < 50; ++i) feed += trojan_line(i);
  // The payload is sound Base64, so the failure comes from the JSON step inside the link's own
  // parser. A foreign line is skipped, but a line with a known scheme that cannot be read stops
  // the feed.
  const std::string bad = "vmess://bm90IGpzb24=";  // "not json"
  feed += "  " + bad + "  \r\n";
  for (int i = 50; i < 100; ++i) feed += trojan_line(i);
  auto servers = parse_url_list(feed);
  ASSERT_FALSE(servers.has_value());
  // The bad line stands between spaces in the feed, yet its error equals that of the bare link:
  // lines are trimmed before they are parsed, and the parser's message is passed on unchanged.
  EXPECT_EQ(servers.error(), server::parse_vmess_url(bad).error());
  EXPECT_TRUE(servers.error().starts_with("VMess JSON parse error: ")) << servers.error();

  // The same text through the cap: the failure wins over the count.
  auto capped = parse_subscription(feed, SubscriptionFormat::UrlList);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error(), servers.error());
}

TEST(UrlList, ByteOrderMarkDoesNotCostTheFirstLine) {
  auto servers = parse_url_list(std::string("\xEF\xBB\xBF") + kTrojan + "\n" + kSs);
  ASSERT_TRUE(servers.has_value()) << servers.error();
  EXPECT_EQ(servers->size(), 2u);
}

TEST(UrlList, DuplicateLinesStayTwoEntries) {
  // Equal links are not merged at this level, so the number of servers follows the number of
  // links.
  auto servers = parse_url_list(std::string(kTrojan) + "\n" + kTrojan);
  ASSERT_TRUE(servers.has_value());
  EXPECT_EQ(servers->size(), 2u);
}

TEST(Base64List, DecodesThenReadsTheLinks) {
  // The comment line makes the URL-safe form differ from the standard one.
  const std::string links = std::string(kTrojan) + "\r\n" + kSs + "\n# ?\?\?>>>";
  // Guards the test's own input: without a "-" or "_" in it, the URL-safe form would be the same
  // text as the unpadded standard form and would test nothing more.
  ASSERT_NE(base64::encode(links, base64::Padding::None, base64::Alphabet::UrlSafe).find_first_of("-_"),
            std::string::npos);
  // The same links in four forms: standard, broken up by whitespace after the eighth character and
  // at both ends, without padding, and URL-safe without padding. All must give the same two
  // servers.
  for (const std::string& text :
       {b64(links), " " + b64(links).insert(8, "\r\n\t ") + "\n", base64::encode(links, base64::Padding::None),
        base64::encode(links, base64::Padding::None, base64::Alphabet::UrlSafe)}) {
    auto servers = parse_base64_list(text);
    ASSERT_TRUE(servers.has_value()) << text << "\n" << servers.error();
    EXPECT_EQ(protocols(*servers), (std::vector<std::string>{"trojan tr.example", "ss ss.example"})) << text;
  }
}

TEST(Base64List, ErrorsInOrder) {
  // Offsets count from zero: "!" is code 33 and follows four good characters, and the vertical tab
  // is code 11 after eight. In the UTF-8 rows the fault begins after "ok", at index 2: \xc3 needs
  // a continuation byte but meets "(", which is invalid, while \xe4\xb8 opens a three-byte
  // character that the text cuts short, which is incomplete. The last row shows that an error from
  // a link comes through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dHJv!amFu", "Base64 decode error: Invalid symbol 33, offset 4."},
      {"dHJvamFu\x0bZm9v", "Base64 decode error: Invalid symbol 11, offset 8."},  // vertical tab is not removed
      {b64("ok\xc3("), "Base64 decoded content is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {b64("ok\xe4\xb8"), "Base64 decoded content is not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
      {b64("tuic://@h.example:443"), "Missing UUID in TUIC URL: tuic://@h.example:443"},
  };
  for (const auto& [text, error] : cases) {
    auto servers = parse_base64_list(text);
    ASSERT_FALSE(servers.has_value()) << text;
    EXPECT_EQ(servers.error(), error) << text;
  }
}

TEST(Base64List, SizeLimitOnTheDecodedBytes) {
  // 13,999,999 bytes of comment pass; one byte more is refused before any
  // link is read (and even before the UTF-8 check).
  std::string just_under(kBase64DecodedLimit - 1, '#');
  // The decoded text is one long comment line, so success with an empty list depends on the size
  // alone.
  auto under = parse_base64_list(b64(just_under));
  ASSERT_TRUE(under.has_value()) << under.error();
  EXPECT_TRUE(under->empty());

  // The byte 0xFF never occurs in UTF-8, so a text check made before the size check would give a
  // different error here.
  std::string at_limit(kBase64DecodedLimit, '\xff');
  auto refused = parse_base64_list(b64(at_limit));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "base64 expansion exceeds size limit");
}

TEST(ParseSubscription, BlankFeedGivesNothingInEveryLayout) {
  for (auto format : {SubscriptionFormat::UrlList, SubscriptionFormat::Base64, SubscriptionFormat::SingboxJson,
                      SubscriptionFormat::Sip008}) {
    // Blank covers more than ASCII: U+3000 is a wide space, and a byte-order mark followed by a
    // newline counts too. Empty text is not valid JSON, so the two JSON layouts pass only because
    // blank feeds are not treated as a parse failure.
    for (std::string text : {"", " \r\n\t\u3000", "\xEF\xBB\xBF\n"}) {
      auto feed = parse_subscription(text, format);
      ASSERT_TRUE(feed.has_value()) << format_name(format) << ": " << feed.error();
      EXPECT_TRUE(feed->servers.empty());
      EXPECT_EQ(feed->dropped, 0u);
    }
  }
}

TEST(ParseSubscription, CapsAtOneThousandServersInFeedOrder) {
  struct Case {
    int lines;
    std::size_t kept;
    std::size_t dropped;
  };
  // Exactly at the cap, one over it and far over it. The kept and dropped counts add up to the
  // number of lines.
  for (const auto& c : {Case{1000, 1000, 0}, Case{1001, 1000, 1}, Case{1500, 1000, 500}}) {
    std::string feed;
    for (int i = 0; i < c.lines; ++i) feed += trojan_line(i);
    // Has to exist before the call so that the warning is recorded; a fresh one in each round
    // keeps the rounds' records apart.
    log::Capture capture;
    auto parsed = parse_subscription(feed, SubscriptionFormat::UrlList);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->servers.size(), c.kept);
    EXPECT_EQ(parsed->dropped, c.dropped);
    EXPECT_EQ(parsed->servers.front().password, "pw0");
    // The password carries the line's index, so "pw0" at the front and "pw999" at the back show
    // that the first thousand are kept and the tail is what goes.
    EXPECT_EQ(parsed->servers.back().password, "pw999");

    const auto records = capture.records();
    // A feed of exactly 1000 servers logs nothing. Beyond that there is one warning for the whole
    // feed, however many servers were dropped.
    if (c.dropped == 0) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::Level::Warn);
      EXPECT_EQ(records[0].target, "zentor_lib::subscription::parser");
      EXPECT_EQ(records[0].message, "subscription truncated: kept=1000 dropped=" + std::to_string(c.dropped));
    }
  }
}

TEST(ParseSubscription, CapAppliesToEveryLayout) {
  std::string links, sip = R"({"servers":[)", singbox = R"({"outbounds":[)";
  for (int i = 0; i < 1003; ++i) {
    links += trojan_line(i);
    // A comma goes before each item except the first, which keeps both arrays valid JSON.
    const std::string sep = i ? "," : "";
    // The port is the index plus one, so it runs from 1 to 1003 and is never 0.
    sip += sep + R"({"server":"s.example","server_port":)" + std::to_string(i + 1) + "}";
    singbox += sep + R"({"type":"trojan","server":"t.example","server_port":)" + std::to_string(i + 1) + "}";
  }
  sip += "]}";
  singbox += "]}";
  for (const auto& [text, format] :
       std::vector<std::pair<std::string, SubscriptionFormat>>{{b64(links), SubscriptionFormat::Base64},
                                                               {sip, SubscriptionFormat::Sip008},
                                                               {singbox, SubscriptionFormat::SingboxJson}}) {
    // Confirms that the generated text really has the intended layout before the cap is tested on
    // it.
    ASSERT_EQ(detect_format(text), format);
    auto parsed = parse_subscription(text, format);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->servers.size(), 1000u) << format_name(format);
    EXPECT_EQ(parsed->dropped, 3u) << format_name(format);
  }
}

TEST(ParseSubscription, DetectedJsonWithoutItsArrayFailsThere) {
  // Both texts are JSON without a "servers" key, so detection picks the sing-box layout. Its
  // parser then reports the absent array, and the caller gets an error instead of an empty list.
  for (const std::string text : {"[1, 2]", R"({"version": 1})"}) {
    auto parsed = parse_subscription(text, detect_format(text));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "Missing 'outbounds' array in sing-box JSON");
  }
}

TEST(ParseSubscription, HostileInputEndsCleanly) {
  // Nesting this deep can exhaust the stack of a parser that calls itself for each level without a
  // limit. The object below does the same with 100,000 levels, left unclosed.
  const std::string deep_array(200'000, '[');
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 100'000; ++i) s += R"({"a":)";
    return s;
  }();
  // The closed array differs from the first text in being well formed, so depth is its only
  // difficulty. The last two are long runs of a single character, NUL bytes and percent signs that
  // begin no valid escape.
  for (const std::string& text : {deep_array, deep_array + std::string(200'000, ']'), deep_object,
                                  std::string(300'000, '\0'), std::string(300'000, '%')}) {
    const auto format = detect_format(text);
    auto parsed = parse_subscription(text, format);  // an error or servers; never a crash
    // Either outcome is accepted, but a successful parse must still respect the cap.
    if (parsed) {
      EXPECT_LE(parsed->servers.size(), kMaxServersPerFeed);
    }
  }
}

}  // namespace
}  // namespace zentor::subscription
