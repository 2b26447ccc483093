// Base64, UTF-8 and the small text helpers, with their exact error texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "utils/base64.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zentor {
namespace {

using base64::Padding;

// The expected text pins which fault wins when an input has several. When the length is one more
// than a multiple of four, the last byte is looked at first: a byte outside the alphabet is named
// as a bad symbol, while a valid one gives the length error, as in "aGVsb".
TEST(Base64, DecodesAndReportsErrorsInOrder) {
  struct Case {
    std::string input;
    Padding padding;
    const char* result;  // decoded text, or the error text when `error`
    bool error;
  };
  // The "Invalid last symbol" rows hold data bits that no output byte uses. In "aGVsbB==" the
  // symbol B has value 1, but only its top two bits belong to the last byte, so the low four must
  // be zero; A, value 0, passes. In "aGVsbG9=" the 9 has value 61 (binary 111101) and its low two
  // bits must be zero, which 8, value 60, satisfies. A "=" in a place where data must stand is
  // reported as symbol 61.
  const Case cases[] = {
      {"", Padding::Canonical, "", false},
      {"aGVsbG8=", Padding::Canonical, "hello", false},
      {"aGVsbG8", Padding::None, "hello", false},
      {"aGVsbG8", Padding::Canonical, "Invalid padding", true},
      {"aGVsbG8=", Padding::None, "Invalid padding", true},
      {"aGVsbA==", Padding::Canonical, "hell", false},
      {"aGVsbA=", Padding::Canonical, "Invalid padding", true},
      {"aGVs bA==", Padding::Canonical, "Invalid symbol 32, offset 4.", true},
      {"aGVsbA==\n", Padding::Canonical, "Invalid symbol 10, offset 8.", true},
      // A stray last byte is reported before an earlier bad symbol.
      {"a*VsbA==\n", Padding::Canonical, "Invalid symbol 10, offset 8.", true},
      {"aG-sbA==", Padding::Canonical, "Invalid symbol 45, offset 2.", true},
      {"aG_s", Padding::None, "Invalid symbol 95, offset 2.", true},
      {"a===", Padding::Canonical, "Invalid symbol 61, offset 1.", true},
      {"aGVs=bA=", Padding::Canonical, "Invalid symbol 61, offset 4.", true},
      {"aGV=bA==", Padding::Canonical, "Invalid symbol 61, offset 3.", true},
      {"aA=a", Padding::Canonical, "Invalid symbol 61, offset 2.", true},
      {"aGVsb", Padding::None, "Invalid input length: 5", true},
      {"a", Padding::Canonical, "Invalid input length: 1", true},
      {"aGVsbB==", Padding::Canonical, "Invalid last symbol 66, offset 5.", true},
      {"aGVsbB", Padding::None, "Invalid last symbol 66, offset 5.", true},
      {"aGVsbG9=", Padding::Canonical, "Invalid last symbol 57, offset 6.", true},
  };
  for (const auto& c : cases) {
    auto r = base64::decode(c.input, c.padding);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error(), c.result) << c.input;
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is read only
      // from a result that holds no value.
      ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error();
      EXPECT_EQ(*r, c.result) << c.input;
    }
  }
}

TEST(Base64, PaddedThenUnpaddedReportsTheSecondError) {
  EXPECT_EQ(base64::decode_padded_then_unpadded("aGVsbG8").value(), "hello");
  EXPECT_EQ(base64::decode_padded_then_unpadded("aGVsbG8=").value(), "hello");
  EXPECT_EQ(base64::decode_padded_then_unpadded("aGVsbA=").error(), "Invalid padding");
  // The symbols carry 62, 63 and 60, or 111110 111111 111100 in bits, which regroup into FB FF
  // with two zero bits left over. The first two symbols exist only in the URL-safe alphabet, so
  // this also shows that the alphabet reaches the decoder.
  EXPECT_EQ(base64::decode_padded_then_unpadded("-_8", base64::Alphabet::UrlSafe).value(), "\xFB\xFF");
}

TEST(Base64, EncodeRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Lengths 0 to 7 meet each remainder modulo 3 at least twice, and the remainder decides how the
  // last group is written and padded.
  for (std::size_t len = 0; len <= 7; ++len) {
    // The start falls from 250 for length 0 to 40 for length 7, so it stays inside the 256 bytes
    // and each length gets different values; length 2, for example, takes bytes 190 and 191.
    const auto bytes = all.substr(250 - len * 30, len);
    for (auto alphabet : {base64::Alphabet::Standard, base64::Alphabet::UrlSafe}) {
      for (auto padding : {Padding::Canonical, Padding::None}) {
        EXPECT_EQ(base64::decode(base64::encode(bytes, padding, alphabet), padding, alphabet).value(), bytes);
      }
    }
  }
  // A round trip would also pass if both directions shared the same wrong table, so one fixed text
  // anchors the encoder and shows that it pads by default.
  EXPECT_EQ(base64::encode("hello"), "aGVsbG8=");
}

TEST(Utf8, ReportsTheFirstInvalidSequence) {
  // A null message marks valid input. The byte count covers the longest prefix that could still
  // have begun a valid sequence: E4 B8 before "x" counts two, but ED A0 counts one, because ED
  // must be followed by 80..9F, and F4 90 counts one, because F4 allows only 80..8F. When the text
  // ends inside such a prefix, the message says incomplete instead.
  const std::pair<std::string, const char*> cases[] = {
      {"ok \xE4\xB8\xAD", nullptr},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"a\xE4\xB8x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"abc\xE4\xB8", "incomplete utf-8 byte sequence from index 3"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& [bytes, message] : cases) {
    auto r = utf8::check(bytes);
    if (!message) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << message;
      EXPECT_EQ(r.error(), message);
    }
  }
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part of
  // the \xFF escape.
  EXPECT_EQ(utf8::lossy("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8::lossy("a\xE4\xB8x"), "a\xEF\xBF\xBDx");
  // C0 can't begin a sequence and 80 can't stand alone, so each byte gets its own U+FFFD, while
  // the three bytes of a cut-off emoji below share one.
  EXPECT_EQ(utf8::lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8::lossy("end\xF0\x9F\x98"), "end\xEF\xBF\xBD");
  EXPECT_EQ(utf8::lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8::lossy("plain \xC3\xA9"), "plain \xC3\xA9");
  EXPECT_EQ(utf8::lossy("\xE2\x82"), "\xEF\xBF\xBD");                              // cut off at the end
  EXPECT_EQ(utf8::lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

// Long ASCII runs are skipped in blocks: a bad sequence at any offset of a
// long text, and a good one between runs, must be found and kept exactly.
TEST(Utf8, FindsSequencesAfterLongAsciiRuns) {
  const std::string tail = "0123456789abcdefghij";
  // Twenty consecutive head lengths place the bad byte at every position within a block of up to
  // 20 bytes.
  for (std::size_t n = 0; n <= 19; ++n) {
    const std::string head(n, 'a');
    EXPECT_EQ(utf8::check(head + "\xFF" + tail).error(),
              fmt::format("invalid utf-8 sequence of 1 bytes from index {}", n));
    EXPECT_EQ(utf8::check(head + tail + "\xE4\xB8").error(),
              fmt::format("incomplete utf-8 byte sequence from index {}", n + tail.size()));
    // The second bad byte comes after another long run, so the scan has to resume correctly after
    // a replacement.
    EXPECT_EQ(utf8::lossy(head + "\xFF" + tail + "\xC0"), head + "\xEF\xBF\xBD" + tail + "\xEF\xBF\xBD");
    const std::string valid = head + "\xE4\xB8\xAD" + tail + "\xF0\x9F\x98\x80" + tail;
    EXPECT_TRUE(utf8::is_valid(valid)) << n;
    EXPECT_EQ(utf8::lossy(valid), valid);
    EXPECT_EQ(utf8::lossy_owned(head + "\xFF" + tail), head + "\xEF\xBF\xBD" + tail);
  }
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim(" \t\r\n\v\f vless://x \xC2\x85\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"), "vless://x");
  // U+FEFF (byte-order mark) and U+200B are not white space.
  EXPECT_EQ(text::trim("\xEF\xBB\xBFx "), "\xEF\xBB\xBFx");
  EXPECT_EQ(text::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  // Trimming leaves invalid UTF-8 as it is; the FF byte is neither removed nor replaced.
  EXPECT_EQ(text::trim(" \xFF "), "\xFF");
  EXPECT_EQ(text::trim("   "), "");
  // The vertical tab stays here, although trim removes it above.
  EXPECT_EQ(text::remove_ascii_white_space("a b\tc\nd\re\ff\vg"), "abcdef\vg");
}

TEST(Text, DebugQuoteEscapesQuotesAndControlsOfLossyText) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  for (const Case& c :
       {Case{"plain \xC3\xA9", "\"plain \xC3\xA9\""}, Case{"a\"b\\c", R"("a\"b\\c")"},
        Case{std::string("\t\n\r\0", 4), R"("\t\n\r\0")"}, Case{"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        Case{"x\xE2\x82y\xFF", "\"x\xEF\xBF\xBDy\xEF\xBF\xBD\""}}) {
    EXPECT_EQ(text::debug_quote(c.text), c.quoted) << c.quoted;
  }
}

TEST(Text, PercentDecode) {
  // A percent sign without two hexadecimal digits after it stays literal, and scanning goes on
  // with the next byte: in "%%41%" the first sign is kept, %41 becomes A and the last sign is
  // kept. Escapes yield raw bytes that are repaired as UTF-8 afterwards, so %E4%B8%AD joins into
  // one character while a lone %FF becomes U+FFFD.
  const std::pair<const char*, const char*> cases[] = {
      {"a%20b", "a b"},
      {"a+b", "a b"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%E4%B8%AD", "\xE4\xB8\xAD"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%\xE4\xB8\xAD", "%\xE4\xB8\xAD"},
      {"%F0%9F%87%BA%F0%9F%87%B8%20US", "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8 US"},
      {"long+plain+text+%41", "long plain text A"},
      {"%%41%", "%A%"},
      {"a%4G%", "a%4G%"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::percent_decode(in), out) << in;
  EXPECT_EQ(text::percent_decode_keep_plus("My+Server%21"), "My+Server!");
}

TEST(Text, QueryParamTakesTheFirstExactMatch) {
  const auto pairs = url::parse_form_urlencoded("type=ws&type=grpc&Host=a&sni=");
  EXPECT_EQ(text::query_param(pairs, "type"), "ws");
  EXPECT_EQ(text::qp(pairs, "host"), std::nullopt);
  // A key with an empty value is present and gives an empty string, unlike a missing key, which
  // gives nullopt.
  EXPECT_EQ(text::query_param(pairs, "sni"), "");
  EXPECT_EQ(text::query_param(url::parse_form_urlencoded("Type=ws"), "type"), std::nullopt);
}

}  // namespace
}  // namespace zentor
