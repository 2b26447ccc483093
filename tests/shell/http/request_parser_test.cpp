// The served page's request parser: request texts to a request or a status,
// whole and byte by byte.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/http/request_parser.hpp"

namespace zentor::shell::http {
namespace {

using Progress = RequestParser::Progress;

// Low limits let the boundary cases use short fills: 64 body bytes pass and a declared 65 is
// refused.
constexpr ParserLimits kSmall{.max_head = 256, .max_body = 64};

// 0: a complete request; else the refusal's status.
int outcome(const std::string& text, bool byte_by_byte) {
  RequestParser parser(kSmall);
  if (byte_by_byte) {
    // Feeding goes on after the parser has completed or failed, so both end states must withstand
    // further bytes. The pipelined case relies on this: its second request must not disturb the
    // first.
    for (char c : text) parser.feed(std::string_view(&c, 1));
  } else {
    parser.feed(text);
  }
  switch (parser.progress()) {
    case Progress::Complete: return 0;
    case Progress::Failed: return parser.status();
    case Progress::NeedMore: return -1;
  }
  // Reached only if progress() gives a value outside the three enumerators; no case expects -2, so
  // the test would fail.
  return -2;
}

TEST(RequestParserTest, RequestTextsGiveARequestOrAStatus) {
  struct Case {
    std::string name;
    std::string text;
    int expected;  // 0 complete, -1 still waiting, else the status
  };
  // HTTP/1.1 texts without Host are refused with 400, so the other HTTP/1.1 cases carry this field
  // to make sure that their own defect is what gets judged.
  const std::string h = "Host: 127.0.0.1:1\r\n";
  // Several rows differ only in which rule wins. Transfer-Encoding alone gives 501, but together
  // with Content-Length it gives 400. A repeated Content-Length is refused even when both values
  // agree. A length of digits too large for 64 bits counts as too large (413), while a sign, a
  // list or letters make it malformed (400).
  const std::vector<Case> cases = {
      {"plain GET", "GET / HTTP/1.1\r\n" + h + "\r\n", 0},
      {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n", 0},
      {"POST with its body", "POST /i HTTP/1.1\r\n" + h + "Content-Length: 2\r\n\r\n{}", 0},
      {"keep-alive asked for", "GET / HTTP/1.1\r\n" + h + "Connection: keep-alive\r\n\r\n", 0},
      {"pipelined second request ignored", "GET / HTTP/1.1\r\n" + h + "\r\nGET /b HTTP/1.1\r\n\r\n", 0},
      {"head not finished", "GET / HTTP/1.1\r\n" + h, -1},
      {"body not finished", "POST /i HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\n{}", -1},
      // Request lines.
      {"no target", "GET HTTP/1.1\r\n" + h + "\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\n" + h + "\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\n" + h + "\r\n", 400},
      {"absolute form", "GET http://evil.example/ HTTP/1.1\r\n" + h + "\r\n", 400},
      {"scheme-relative target", "GET //evil.example/ HTTP/1.1\r\n" + h + "\r\n", 400},
      {"relative target", "GET nopath HTTP/1.1\r\n" + h + "\r\n", 400},
      {"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\n") + h + "\r\n", 400},
      {"unknown version", "GET / HTTP/2.0\r\n" + h + "\r\n", 400},
      {"lower-case version", "GET / http/1.1\r\n" + h + "\r\n", 400},
      {"method with a slash", "G/T / HTTP/1.1\r\n" + h + "\r\n", 400},
      {"bare LF line ends", "GET / HTTP/1.1\n" + std::string("Host: 127.0.0.1:1\n\r\n\r\n"), 400},
      {"bare CR in a field", "GET / HTTP/1.1\r\n" + h + "X: a\rb\r\n\r\n", 400},
      // Fields.
      {"no colon", "GET / HTTP/1.1\r\n" + h + "NoColon\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\n" + h + "Content-Length : 0\r\n\r\n", 400},
      {"folded line", "GET / HTTP/1.1\r\n" + h + "X-A: 1\r\n  continued\r\n\r\n", 400},
      {"control byte in value", "GET / HTTP/1.1\r\n" + h + std::string("X: a\x7f") + "\r\n\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\n" + h + "Host: evil.example\r\n\r\n", 400},
      {"two equal Content-Lengths", "POST /i HTTP/1.1\r\n" + h + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       400},
      {"Content-Length list", "POST /i HTTP/1.1\r\n" + h + "Content-Length: 2, 2\r\n\r\n{}", 400},
      {"signed Content-Length", "POST /i HTTP/1.1\r\n" + h + "Content-Length: +2\r\n\r\n{}", 400},
      {"empty Content-Length", "POST /i HTTP/1.1\r\n" + h + "Content-Length:\r\n\r\n", 400},
      {"Content-Length with letters", "POST /i HTTP/1.1\r\n" + h + "Content-Length: 12x\r\n\r\n", 400},
      {"Transfer-Encoding with Content-Length",
       "POST /i HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"chunked body", "POST /i HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501},
      {"other transfer coding", "POST /i HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\n", 501},
      {"POST without a length", "POST /i HTTP/1.1\r\n" + h + "\r\n{}", 411},
      // Sizes (head 256 bytes, body 64 here).
      {"body at the limit", "POST /i HTTP/1.1\r\n" + h + "Content-Length: 64\r\n\r\n" + std::string(64, 'x'), 0},
      {"body over the limit", "POST /i HTTP/1.1\r\n" + h + "Content-Length: 65\r\n\r\n", 413},
      {"length beyond 64 bits", "POST /i HTTP/1.1\r\n" + h + "Content-Length: 99999999999999999999999\r\n\r\n", 413},
      {"head over the limit", "GET / HTTP/1.1\r\n" + h + "X: " + std::string(256, 'a') + "\r\n\r\n", 431},
      {"endless head", "GET / HTTP/1.1\r\n" + h + "X: " + std::string(1000, 'a'), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text, false), c.expected);
    // Single bytes split each line end and field name across calls, so a parser that searched only
    // the newest piece would pass the check above and fail here.
    EXPECT_EQ(outcome(c.text, true), c.expected);
  }
}

TEST(RequestParserTest, HeadLimitCountsTheHeadWithoutItsEmptyLine) {
  std::string line = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  // The fixed part is 28 bytes (16 for the request line, 9 for Host, 3 for "X: "), so 228 letters
  // bring the head to exactly 256.
  std::string exact = line + std::string(256 - line.size(), 'a');
  ASSERT_EQ(exact.size(), 256u);
  EXPECT_EQ(outcome(exact + "\r\n\r\n", true), 0);
  // One more letter makes 257 bytes, which is over the limit; the four bytes that end the head are
  // not counted in either check.
  EXPECT_EQ(outcome(exact + "a\r\n\r\n", true), 431);
}

TEST(RequestParserTest, RequestCarriesItsPartsAndOnlyItsOwnBody) {
  RequestParser parser(kSmall);
  // The last field line is ended but the empty line is still to come, so the head is not complete
  // yet.
  EXPECT_EQ(parser.feed("POST /__zentor/invoke?a=1&token=ab HTTP/1.1\r\nHOST:  127.0.0.1:9 \r\nContent-Length: 3\r\n"),
            Progress::NeedMore);
  EXPECT_FALSE(parser.head_complete());
  // The empty line completes the head, and two of the three declared body bytes follow it.
  EXPECT_EQ(parser.feed("\r\n{}"), Progress::NeedMore);
  ASSERT_TRUE(parser.head_complete());
  // Only the "]" belongs to this request. Content-Length 3 ends the body there, and the start of
  // the next request must not leak into it.
  EXPECT_EQ(parser.feed("]GET / HTTP/1.1\r\n\r\n"), Progress::Complete);
  Request req = parser.take_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/__zentor/invoke");
  EXPECT_EQ(req.query_param("token"), "ab");
  // A missing parameter reads as nullopt, which keeps it apart from one that is present but empty.
  EXPECT_EQ(req.query_param("b"), std::nullopt);
  // Sent as HOST with blanks around the value: the lookup ignores case and the value comes back
  // trimmed.
  EXPECT_EQ(req.header("host"), "127.0.0.1:9");
  EXPECT_EQ(req.body, "{}]");
}

}  // namespace
}  // namespace zentor::shell::http
