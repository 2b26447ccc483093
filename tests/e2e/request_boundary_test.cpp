// The real zentor-headless at its boundaries: the served page's session token,
// request sizes, one process per port, assets as stored, and requests nested
// too deeply for the command boundary.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e/headless_process.hpp"
#include "e2e/serve_process.hpp"
#include "shell/assets.hpp"
#include "shell/raw_http.hpp"
#include "support/sandbox.hpp"

namespace zentor::testing {
namespace {

using Json = nlohmann::json;

// Builds the text directly, without a JSON library: a depth of 2 gives [[]].
std::string nested_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each test gets a server of its own, started while the fixture is constructed and awaited in
// SetUp.
class ServeBoundaryTest : public SandboxTest {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a server
  // that never came up.
  void SetUp() override { ASSERT_TRUE(serve_.wait_ready()) << serve_.err(); }
  ServeProcess serve_{sandbox_.home()};
};

TEST_F(ServeBoundaryTest, ThePrintedAddressIsTheOnlyWayIn) {
  EXPECT_EQ(serve_.token().size(), 32u);
  // The address goes to standard output after the "[serve] open" line on standard error.
  EXPECT_TRUE(wait_for([&] { return serve_.out().ends_with('\n'); }, std::chrono::seconds(60)));
  EXPECT_EQ(serve_.out(), "http://127.0.0.1:" + std::to_string(serve_.port()) + "/\n");

  // Knows nothing but the port: every header it sends is spelled out below, unlike the requests
  // made through serve_.
  httplib::Client stranger("127.0.0.1", serve_.port());
  httplib::Headers from_page{{"Origin", serve_.origin()}};
  // The page itself is no secret; the printed address opens it without a
  // cookie for other servers on this host to pick up.
  auto opened = stranger.Get("/?token=" + serve_.token());
  // The result is empty when no response arrived, so it is checked before being dereferenced.
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  EXPECT_FALSE(opened->has_header("Set-Cookie"));
  // Any local process can write the page's Origin header and a cookie; without
  // the token in its field the servers and their passwords stay inside.
  for (const httplib::Headers& headers :
       {from_page, httplib::Headers{{"Origin", serve_.origin()}, {"Cookie", "zentor_session=" + serve_.token()}},
        httplib::Headers{{"Origin", serve_.origin()}, {"X-Zentor-Token", std::string(32, 'f')}}}) {
    // The three attempts are the right Origin alone, the right token in a cookie instead of its
    // field, and a token of the right length but the wrong value in the right field.
    auto listed = stranger.Post("/__zentor/invoke", headers, R"({"cmd":"list_servers","args":{}})", "application/json");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 403);
    EXPECT_EQ(listed->body.find("servers"), std::string::npos);
  }
  // The same command succeeds with the token, so the refusals above were not caused by the command
  // itself.
  EXPECT_EQ(serve_.ok("list_servers"), Json::array());
}

TEST_F(ServeBoundaryTest, AHugeForeignBodyIsRefusedWithoutBeingRead) {
  long before = serve_.rss_kib();
  RawHttp http(serve_.port());
  http.send(
      fmt::format("POST /__zentor/invoke HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://evil.example\r\n"
                  "Content-Type: text/plain\r\nContent-Length: 104857600\r\n\r\n",
                  serve_.port()));
  // The page goes on sending until the server stops taking its bytes.
  std::string chunk(1024 * 1024, 'x');
  // A hundred chunks of 1 MiB make exactly the 104857600 bytes announced. The loop ends early once
  // a send fails, which is expected when the server stops reading.
  for (int i = 0; i < 100 && http.send(chunk); ++i) {
  }
  EXPECT_TRUE(http.read_all().starts_with("HTTP/1.1 413 ")) << http.read_all().substr(0, 80);
  long after = serve_.rss_kib();
  // The bound is 32 MiB, counted in KiB. A server that kept the 100 MiB body in memory would go
  // far beyond it.
  EXPECT_LT(after - before, 32 * 1024) << before << " KiB before, " << after << " KiB after";
}

TEST_F(ServeBoundaryTest, ASecondServerOnThePortFailsClearly) {
  // A separate home leaves the port as the one thing the two servers compete for.
  std::filesystem::create_directories(sandbox_.home() / "second");
  ServeProcess second(sandbox_.home() / "second", {}, serve_.port());
  ASSERT_EQ(second.wait_exit(), 1);
  EXPECT_TRUE(second.err().starts_with(fmt::format("Failed to listen on 127.0.0.1:{}: ", serve_.port())))
      << second.err();
  EXPECT_EQ(second.out(), "");
  // The failed start must not disturb the server that already holds the port.
  EXPECT_EQ(serve_.ok("shell:app_version"), "0.2.0");
}

TEST_F(ServeBoundaryTest, TheScriptGoesAsStoredToABrotliBrowser) {
  auto page = serve_.client().Get("/");
  ASSERT_TRUE(page);
  auto start = page->body.find("/assets/index-");
  if (start == std::string::npos) GTEST_SKIP() << "this build embeds only the placeholder page";
  // Cuts the path out of the page up to the closing quote: from "/assets/index-ab.js" in an
  // attribute it takes /assets/index-ab.js.
  std::string script = page->body.substr(start, page->body.find('"', start) - start);
  auto stored = shell::find_embedded_asset(script);
  ASSERT_NE(stored, nullptr) << script;

  auto http = serve_.client();
  // Otherwise the client would decompress the body, and it could not be compared with the stored
  // bytes.
  http.set_decompress(false);
  auto res = http.Get(script, {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "br");
  // Compared inside EXPECT_TRUE, so a mismatch does not print the compressed bytes as EXPECT_EQ
  // would.
  EXPECT_TRUE(res->body ==
              std::string(reinterpret_cast<const char*>(stored->compressed.data()), stored->compressed.size()));
}

TEST_F(ServeBoundaryTest, ADeeplyNestedInvokeIsAnsweredWithTheError) {
  // Parsing 100000 levels by recursion could exhaust the stack, so the checks below want both the
  // exact error and a server that is still running and answering.
  auto res = serve_.client().Post("/__zentor/invoke", R"({"cmd":"list_servers","args":)" + nested_array(100000) + "}",
                                  "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"err":"invalid request: nesting deeper than 512"})");
  EXPECT_FALSE(serve_.exited());
  EXPECT_EQ(serve_.ok("list_servers"), Json::array());
}

TEST(RequestBoundary, DeeplyNestedStdioLinesAndArgumentsAreRefused) {
  SandboxHome home;
  // The first line is far beyond the limit of 512 and is answered with a null id although it
  // carried 1. The second, at 400 levels, is within it and must work, which also shows that the
  // session survives the refusal.
  auto stdio = run_process(headless_exe(), {"--stdio"},
                           R"({"id":1,"cmd":"list_servers","args":{"x":)" + nested_array(100000) + "}}\n" +
                               R"({"id":2,"cmd":"list_servers","args":{"x":)" + nested_array(400) + "}}\n");
  EXPECT_EQ(stdio.status, 0) << stdio.err;
  EXPECT_EQ(stdio.out_lines(),
            (std::vector<std::string>{R"({"id":null,"err":"invalid request: nesting deeper than 512"})",
                                      R"({"id":2,"ok":[]})"}));

  auto invoke = run_process(headless_exe(), {"--invoke", "list_servers", nested_array(60000)});
  // The same status as for arguments that are not JSON at all, since the nesting is refused before
  // any command runs.
  EXPECT_EQ(invoke.status, 2);
  EXPECT_TRUE(invoke.err.starts_with("invalid JSON-ARGS: invalid request: nesting deeper than 512\n")) << invoke.err;
}

TEST(RequestBoundary, StdioAnswersABadRequestThatHasAnIdAndReportsOneWithout) {
  SandboxHome home;
  // Five lines in turn: an id with a bad `cmd`, an array, an object without an id, broken JSON,
  // and a good request. Only the first and the last can be answered by id.
  auto stdio = run_process(headless_exe(), {"--stdio"},
                           "{\"id\":1,\"cmd\":5}\n"
                           "[\"list_servers\"]\n"
                           "{\"cmd\":\"list_servers\"}\n"
                           "{\"id\":2,\n"
                           "{\"id\":3,\"cmd\":\"list_servers\"}\n");
  EXPECT_EQ(stdio.status, 0) << stdio.err;
  EXPECT_EQ(stdio.out_lines(),
            (std::vector<std::string>{R"({"id":1,"err":"invalid request: `cmd` must be a command name"})",
                                      R"({"id":3,"ok":[]})"}));
  EXPECT_TRUE(stdio.err.find("ignored input line: invalid request: `cmd` must be a command name\n") !=
              std::string::npos)
      << stdio.err;
  EXPECT_TRUE(stdio.err.find("ignored input line: not an object with an `id`\n") != std::string::npos) << stdio.err;
  std::size_t ignored = 0;
  // Counts the prefix rather than the messages, so a line reported twice fails, and so does
  // request 1 if it is reported here besides being answered.
  for (auto at = stdio.err.find("ignored input line: "); at != std::string::npos;
       at = stdio.err.find("ignored input line: ", at + 1)) {
    ++ignored;
  }
  EXPECT_EQ(ignored, 3u) << "the array, the line without an id and the broken line: " << stdio.err;
}

}  // namespace
}  // namespace zentor::testing
