// The bridge over HTTP: pages, invocations and the event stream, and the
// refusal of requests that do not come from the served page.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/raw_http.hpp"
#include "shell/serve.hpp"
#include "support/sandbox.hpp"

namespace zentor::shell {
namespace {

using zentor::testing::RawHttp;
using zentor::testing::wait_for;

// Runs a real BridgeServer on a loopback port for each test. The helpers build requests as the
// served page would send them, and the tests then alter one part, such as origin, token or size,
// to see which check refuses it. The handler counts its calls, so a test can also prove that a
// refused request ran nothing.
class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free one, so tests can run side by side; start() returns the
    // port it got.
    auto bound = server_.start(0);
    ASSERT_TRUE(bound) << bound.error();
    port_ = *bound;
    // Origin checks compare the port as well, so this can only be built once the port is known.
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  // A client of the page that opened the printed address (it sends the
  // session token), or of anyone else.
  httplib::Client client(bool with_session = true) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    if (with_session) c.set_default_headers({{std::string(kTokenHeader), server_.token()}});
    return c;
  }

  httplib::Result post_invoke(const std::string& body, const std::string& origin, bool with_session = true) {
    httplib::Headers headers;
    // An empty origin leaves the field out entirely, which is a different case from sending a
    // foreign one.
    if (!origin.empty()) headers.emplace("Origin", origin);
    return client(with_session).Post("/__zentor/invoke", headers, body, "application/json");
  }

  // The head of a raw request from the served page (Host, Origin, token).
  std::string raw_head(std::string_view request_line, std::string_view extra = "") const {
    // The closing line break here is the empty line that ends the head. Whatever is passed as
    // extra must therefore be whole field lines, each with its own line end; without one, the head
    // would stay unfinished.
    return fmt::format("{}\r\nHost: 127.0.0.1:{}\r\nOrigin: {}\r\n{}: {}\r\n{}\r\n", request_line, port_, origin_,
                       kTokenHeader, server_.token(), extra);
  }

  // Declared before server_, so it is destroyed after the server whose handler counts in it. It is
  // atomic because the handler runs while the test thread waits for its answer.
  std::atomic<int> invocations_{0};
  // The command name picks the way the reply is made: echo answers inside the call, text hands
  // over finished JSON, later answers from another thread, and other names fail with an error.
  BridgeServer server_{[this](std::string name, json::Ordered args, commands::Resolver resolve) {
    ++invocations_;
    if (name == "echo") {
      resolve(args);
    } else if (name == "text") {
      // A reply already written as text, as the list of every server is.
      resolve(commands::Answer::from_text(fmt::format("[{}]", std::string(1 << 20, '7'))));
    } else if (name == "later") {
      // The thread owns a copy of resolve and may use it after the handler has returned, so the
      // connection has to wait for the answer and not for the handler.
      std::thread([resolve] { resolve(json::Ordered("done")); }).detach();
    } else {
      resolve(std::unexpected("Command " + name + " not found"));
    }
  }};
  std::uint16_t port_ = 0;
  std::string origin_;
};

TEST_F(BridgeServerTest, PageComesWithThePolicyAndTheBridgeScriptFirst) {
  auto res = client().Get("/servers");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"), content_security_policy());
  auto head = res->body.find("<head>");
  ASSERT_NE(head, std::string::npos);
  // Six is the length of "<head>": the tag must follow it directly, so that the bridge is loaded
  // before any script of the page itself.
  EXPECT_EQ(res->body.find("<script src=\"/bridge.js\"></script>"), head + 6);

  // A build with only the placeholder page ends the test here; the script checks below need the
  // real assets.
  if (embedded_assets_are_placeholder()) return;
  auto script = client(false).Get("/bridge.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(script->body.find("__ZENTOR_BRIDGE__"), std::string::npos);
}

TEST_F(BridgeServerTest, InvokeAnswersOkOrErrFromAnyThread) {
  struct Case {
    std::string body;
    std::string reply;
  };
  // Missing args reach the handler as {}, the text reply of 1 MiB is wrapped without change, and
  // "Connect" shows that names are passed on with their case. A command that fails is still an
  // HTTP 200, with err in place of ok.
  for (const Case& c :
       {Case{R"({"cmd":"echo","args":{"serverId":"a"}})", R"({"ok":{"serverId":"a"}})"},
        Case{R"({"cmd":"echo"})", R"({"ok":{}})"}, Case{R"({"cmd":"later","args":{}})", R"({"ok":"done"})"},
        Case{R"({"cmd":"text"})", fmt::format("{{\"ok\":[{}]}}", std::string(1 << 20, '7'))},
        Case{R"({"cmd":"Connect","args":{}})", R"({"err":"Command Connect not found"})"}}) {
    SCOPED_TRACE(c.body);
    auto res = post_invoke(c.body, origin_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.reply);
  }
  // Only an envelope that cannot be understood gets a 400, and then as plain text and not as JSON.
  auto bad = post_invoke(R"({"args":{}})", origin_);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "invalid request: `cmd` must be a command name\n") << "the window's bridge refuses with it too";
}

TEST_F(BridgeServerTest, RequestsFromElsewhereAreRefusedAndRunNothing) {
  // No origin, a foreign site, and the right host with another port. All three requests carry the
  // valid token, so the origin alone is what gets them refused.
  for (const std::string& origin :
       {std::string(), std::string("http://evil.example"), std::string("http://127.0.0.1:1")}) {
    SCOPED_TRACE(origin);
    auto res = post_invoke(R"({"cmd":"echo"})", origin);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
  // A form post (no JSON body type) and a rebound host name.
  httplib::Headers form{{"Origin", origin_}};
  // Browsers let a page post text/plain to another site without asking that site first, so the
  // body type is checked even when origin and token are right.
  auto res = client().Post("/__zentor/invoke", form, R"({"cmd":"echo"})", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // The port is correct and the connection does reach this server, so only the host name in the
  // field can give the request away.
  httplib::Headers rebound{{"Host", "attacker.example:" + std::to_string(port_)}};
  auto page = client().Get("/", rebound);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  EXPECT_EQ(invocations_.load(), 0);
}

TEST_F(BridgeServerTest, EventStreamCarriesPublishedEventsInOrderUntilStop) {
  std::mutex mutex;
  std::string received;
  std::atomic<bool> ended{false};
  // Get() returns only when the stream ends, so it needs its own thread; the text it collects is
  // shared with the test under the mutex.
  std::thread reader([&] {
    auto c = client();
    c.set_read_timeout(30, 0);
    c.Get("/__zentor/events", [&](const char* data, std::size_t size) {
      std::lock_guard lock(mutex);
      received.append(data, size);
      return true;
    });
    ended = true;
  });
  auto text = [&] {
    std::lock_guard lock(mutex);
    return received;
  };
  // The greeting shows that the stream is open. Publishing earlier could race with the connection
  // being set up.
  ASSERT_TRUE(wait_for([&] { return text().find(": connected") != std::string::npos; }));
  server_.publish("connection-state-changed", "Connecting");
  server_.publish("traffic-stats", {{"upload", 1}, {"download", 2}});
  ASSERT_TRUE(wait_for([&] { return text().find("traffic-stats") != std::string::npos; }));
  // Both events must stand next to each other in the order they were published. The payload was
  // given with upload first but is written with its keys sorted, so download leads.
  EXPECT_NE(text().find("data: {\"event\":\"connection-state-changed\",\"payload\":\"Connecting\"}\n\n"
                        "data: {\"event\":\"traffic-stats\",\"payload\":{\"download\":2,\"upload\":1}}\n\n"),
            std::string::npos);
  // Stopping the server has to end the open stream; otherwise Get() would keep the reader busy and
  // the join below would wait for it.
  server_.stop();
  EXPECT_TRUE(wait_for([&] { return ended.load(); }));
  reader.join();
}

TEST_F(BridgeServerTest, OnlyThePageHoldingTheTokenRunsCommandsOrFollowsEvents) {
  // The files hold no secret: the page opens for anyone, the printed address
  // included, without a redirect or a cookie (the page takes the token itself).
  for (const std::string& path : {std::string("/"), std::string("/servers"), "/?token=" + server_.token(),
                                  std::string("/\\evil.example/?token=x")}) {
    SCOPED_TRACE(path);
    auto page = client(false).Get(path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_FALSE(page->has_header("Set-Cookie"));
    // Browsers read a leading "/\" like "//", so a redirect that repeated the last path would lead
    // to another host.
    EXPECT_FALSE(page->has_header("Location"));
  }
  auto open = client(false).Get("/__zentor/open");
  ASSERT_TRUE(open);
  EXPECT_NE(open->body.find("[serve] open"), std::string::npos);

  // Without the token in its field nothing runs and no event stream opens:
  // not from a cookie (which every server on this host receives), not from an
  // invoke's query, not with a wrong or cut token.
  std::string wrong(server_.token().size(), '0');
  struct Case {
    std::string name;
    std::string query;
    httplib::Headers headers;
  };
  for (const Case& c : {
           Case{"none", "", {}},
           Case{"cookie", "", {{"Cookie", "zentor_session=" + server_.token()}}},
           Case{"query", "?token=" + server_.token(), {}},
           Case{"wrong", "", {{std::string(kTokenHeader), wrong}}},
           Case{"cut", "", {{std::string(kTokenHeader), server_.token().substr(1)}}},
       }) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers = c.headers;
    headers.emplace("Origin", origin_);
    auto invoke = client(false).Post("/__zentor/invoke" + c.query, headers, R"({"cmd":"echo"})", "application/json");
    ASSERT_TRUE(invoke);
    EXPECT_EQ(invoke->status, 403);
    if (c.name == "query") continue;  // the event stream's own way in, below
    // Sent without an Origin, so that the missing or wrong token is the only reason for the 403.
    auto events = client(false).Get("/__zentor/events" + c.query, c.headers);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 403);
  }
  // An EventSource cannot add a field: its stream may carry the token in the query.
  RawHttp stream(port_);
  // This request has no Origin either and is still accepted: for the event stream a missing origin
  // is allowed, while an invoke without one gets 403.
  stream.send(
      fmt::format("GET /__zentor/events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server_.token(), port_));
  EXPECT_NE(stream.read_until(": connected").find(": connected"), std::string::npos);
  // Another site's page holding the token still cannot follow the events.
  auto foreign = client().Get("/__zentor/events", httplib::Headers{{"Origin", "http://127.0.0.1:1"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(invocations_.load(), 0);

  // The same server runs a proper request, so the refusals above were not caused by a handler that
  // never works.
  auto invoke = post_invoke(R"({"cmd":"echo"})", origin_);
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->status, 200);
}

TEST_F(BridgeServerTest, TokensDifferBetweenServers) {
  // This server is never started, which shows that the token exists from construction on.
  BridgeServer other([](std::string, json::Ordered, commands::Resolver resolve) { resolve(json::Ordered()); });
  EXPECT_EQ(server_.token().size(), 32u);
  EXPECT_EQ(server_.token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(server_.token(), other.token());
}

TEST_F(BridgeServerTest, OversizedBodiesAreRefusedBeforeAnythingReadsThem) {
  struct Case {
    std::string name;
    std::string head_extra;  // after the request line's usual fields
    std::string body;        // what is sent after the head
  };
  // No body follows any of these heads, so an answer can only come from judging the declared
  // length. The last number does not fit 64 bits and must count as too large, not as malformed.
  for (const Case& c : {
           // 100 MB declared from a foreign page, none of it sent.
           Case{"declared", "Content-Type: application/json\r\nContent-Length: 104857600\r\n", ""},
           Case{"declared just over", fmt::format("Content-Length: {}\r\n", kMaxRequestBody + 1), ""},
           Case{"declared beyond 64 bits", "Content-Length: 99999999999999999999999\r\n", ""},
       }) {
    SCOPED_TRACE(c.name);
    RawHttp http(port_);
    ASSERT_TRUE(http.connected());
    // Another site's page: the size is judged before its origin is.
    http.send(
        fmt::format("POST /__zentor/invoke HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://evil.example\r\n{}\r\n",
                    port_, c.head_extra));
    http.send(c.body);
    // The foreign origin alone would give 403; getting 413 proves that the size check comes first.
    EXPECT_TRUE(http.read_all().starts_with("HTTP/1.1 413 ")) << http.read_all();
  }
  // A body of exactly the limit is read and judged as usual.
  RawHttp http(port_);
  // The JSON around the padding takes 32 bytes, 29 before it and 3 after, so the body is exactly
  // kMaxRequestBody long. The resize would fill a gap with spaces, which JSON allows after the
  // value.
  std::string body = R"({"cmd":"echo","args":{"pad":")" + std::string(kMaxRequestBody - 32, 'p') + "\"}}";
  body.resize(kMaxRequestBody, ' ');
  http.send(raw_head("POST /__zentor/invoke HTTP/1.1",
                     fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size())));
  http.send(body);
  EXPECT_TRUE(http.read_all().starts_with("HTTP/1.1 200 ")) << http.read_all().substr(0, 200);
  // One run in total: the oversized requests before it never reached the handler.
  EXPECT_EQ(invocations_.load(), 1);
}

TEST(BridgeServerStallTest, DroppedEventStreamsAndStalledClientsLeaveInvokesAnswered) {
  // A short read time-out, and a head grace long enough that no stalled client
  // is evicted to make room: only the read deadline ends them.
  constexpr ServeLimits limits{.request_read_timeout = std::chrono::milliseconds(500),
                               .head_grace = std::chrono::seconds(60)};
  BridgeServer server([](std::string, json::Ordered args, commands::Resolver resolve) { resolve(args); }, limits);
  auto bound = server.start(0);
  ASSERT_TRUE(bound) << bound.error();
  const std::uint16_t port = *bound;
  const std::string origin = fmt::format("http://127.0.0.1:{}", port);

  // 40 event streams opened and dropped, then 40 clients that stop halfway
  // through their request head and stay connected.
  for (int i = 0; i < 40; ++i) {
    RawHttp stream(port);
    stream.send(fmt::format("GET /__zentor/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}: {}\r\n\r\n", port, kTokenHeader,
                            server.token()));
    // Each stream is really open before the end of the loop body closes its socket, so the server
    // has 40 live streams to clean up and not 40 half-made connections.
    ASSERT_NE(stream.read_until(": connected").find(": connected"), std::string::npos);
  }
  std::vector<std::unique_ptr<RawHttp>> stalled;
  for (int i = 0; i < 40; ++i) {
    // RawHttp owns a socket and cannot be copied or moved, so the vector holds pointers.
    stalled.push_back(std::make_unique<RawHttp>(port));
    stalled.back()->send("POST /__zentor/invoke HTTP/1.1\r\nHost: 127.0.0.1:");
  }
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  client.set_default_headers({{std::string(kTokenHeader), server.token()}, {"Origin", origin}});
  // The 40 stalled clients are still connected at this point, and the invoke must be answered in
  // spite of them.
  auto res = client.Post("/__zentor/invoke", R"({"cmd":"echo","args":{"n":1}})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":{"n":1}})");

  // Each stalled client is answered 408 at the read deadline and dropped.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(i);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const std::string& answer = stalled[i]->read_all(std::max(left, std::chrono::milliseconds(1)));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer.substr(0, 80);
    // Set only when a read finds the connection ended, so this tells a dropped client from one
    // whose wait ran out.
    EXPECT_TRUE(stalled[i]->closed_by_peer());
  }
}

TEST_F(BridgeServerTest, ANewEventStreamPastTheLimitClosesTheOldest) {
  std::vector<std::unique_ptr<RawHttp>> streams;
  // Two more than the limit, so exactly the first two streams must be closed.
  for (std::size_t i = 0; i < kMaxEventStreams + 2; ++i) {
    streams.push_back(std::make_unique<RawHttp>(port_));
    streams.back()->send(raw_head("GET /__zentor/events HTTP/1.1"));
    // Waiting for each greeting fixes the order in which the streams open, and the test needs that
    // order to know which are the oldest.
    ASSERT_NE(streams.back()->read_until(": connected").find(": connected"), std::string::npos);
  }
  server_.publish("tray-action", "quit");
  for (std::size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(i);
    // On a closed stream this returns as soon as the end is read, so the two oldest do not use up
    // the full wait.
    auto& text = streams[i]->read_until("tray-action");
    if (i < 2) {
      EXPECT_TRUE(streams[i]->closed_by_peer());
      EXPECT_EQ(text.find("tray-action"), std::string::npos);
    } else {
      EXPECT_NE(text.find("data: {\"event\":\"tray-action\",\"payload\":\"quit\"}"), std::string::npos);
    }
  }
}

TEST_F(BridgeServerTest, AssetsGoAsStoredToBrowsersThatAcceptBrotli) {
  const EmbeddedAsset* script = nullptr;
  for (const auto& asset : embedded_assets()) {
    // Takes the last .js asset. Another file that is not HTML serves only as a stand-by until a
    // script is found.
    if (asset.path.ends_with(".js") || (!script && !asset.path.ends_with(".html"))) script = &asset;
  }
  if (!script) GTEST_SKIP() << "this build embeds only the placeholder page";
  std::string stored(reinterpret_cast<const char*>(script->compressed.data()), script->compressed.size());
  auto plain = decompress_asset(*script);
  ASSERT_TRUE(plain);

  struct Case {
    std::string accept;
    bool brotli;
  };
  // "br" counts within a list, with a weight and in upper case. A weight of 0 means "not
  // acceptable" in HTTP, so "br;q=0" must get the plain text although it names br.
  for (const Case& c : {Case{"gzip, deflate, br", true}, Case{"br;q=0.5", true}, Case{"BR", true}, Case{"", false},
                        Case{"gzip", false}, Case{"br;q=0", false}}) {
    SCOPED_TRACE(c.accept);
    auto http = client();
    // Without this the client would unpack the body, and the stored bytes could not be compared.
    http.set_decompress(false);
    httplib::Headers headers;
    if (!c.accept.empty()) headers.emplace("Accept-Encoding", c.accept);
    auto res = http.Get(std::string(script->path), headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Present on the plain answers too, so that a cache does not hand the packed form to a client
    // that cannot read it.
    EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.brotli ? "br" : "");
    EXPECT_TRUE(res->body == (c.brotli ? stored : *plain));
    EXPECT_EQ(res->get_header_value("Content-Type"), media_type_for(script->path));
  }
}

TEST_F(BridgeServerTest, ASecondServerCannotTakeThePort) {
  BridgeServer second([](std::string, json::Ordered, commands::Resolver resolve) { resolve(json::Ordered()); });
  auto bound = second.start(port_);
  ASSERT_FALSE(bound);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own reason open.
  EXPECT_EQ(bound.error().rfind(fmt::format("Failed to listen on 127.0.0.1:{}: ", port_), 0), 0u) << bound.error();
  // A port freed by a stopped server can be taken again at once.
  server_.stop();
  // The same object tries again after its failed start, so a failure must leave it able to start.
  auto again = second.start(port_);
  EXPECT_TRUE(again) << again.error();
}

TEST_F(BridgeServerTest, DeeplyNestedRequestsAreRefusedBeforeParsing) {
  auto nested = [](std::size_t depth) {
    return R"({"cmd":"echo","args":{"v":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  auto deep = post_invoke(nested(100000), origin_);
  ASSERT_TRUE(deep);
  // Too much depth is reported as a JSON err reply, unlike an envelope without a command name,
  // which gets plain text.
  EXPECT_EQ(deep->body, R"({"err":"invalid request: nesting deeper than 512"})");
  EXPECT_EQ(invocations_.load(), 0);
  // The request object and "args" take two levels of the 512.
  auto deepest = post_invoke(nested(510), origin_);
  ASSERT_TRUE(deepest);
  EXPECT_TRUE(deepest->body.starts_with(R"({"ok":{"v":[[[)")) << deepest->body.substr(0, 80);
}

TEST_F(BridgeServerTest, MalformedRequestsGetAClearStatus) {
  struct Case {
    std::string request;
    std::string status;
  };
  std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port_);
  std::string chunk(64 * 1024, 'x');
  std::string chunked_body;
  // The loop runs until the data sent is past the limit, even if the limit is a multiple of 64
  // KiB. Each chunk is written as its size in hex, here 10000, then its data.
  for (std::size_t sent = 0; sent <= kMaxRequestBody; sent += chunk.size()) {
    chunked_body += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  }
  for (const Case& c :
       {Case{"GET //evil.example/ HTTP/1.1\r\n" + host + "\r\n", "400"},
        Case{"GET nopath HTTP/1.1\r\n" + host + "\r\n", "400"},
        Case{"GET / HTTP/1.1\r\n" + host + "NoColon\r\n\r\n", "400"},
        Case{"GET / HTTP/1.1\r\n" + host + "X: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n", "431"},
        Case{"POST / HTTP/1.1\r\n" + host + "Content-Length: 12x\r\n\r\n", "400"},
        Case{"POST / HTTP/1.1\r\n" + host + "\r\n{}", "411"},
        Case{"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", "501"},
        // A chunked body past the body limit: refused before any of it is read.
        Case{"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body, "501"}}) {
    SCOPED_TRACE(c.request.substr(0, 60));
    RawHttp http(port_);
    // The result is ignored: the server may answer and close before it has taken the whole text,
    // and then send() returns false.
    http.send(c.request);
    EXPECT_TRUE(http.read_all().starts_with("HTTP/1.1 " + c.status + " ")) << http.read_all().substr(0, 80);
  }
  EXPECT_EQ(invocations_.load(), 0);
}

// A server with small limits, so that each shows in milliseconds.
class SmallLimitsTest : public ::testing::Test {
 protected:
  // The grace is far longer than the read time-out, so a stalled client ends with a 408 after 300
  // ms and is not dropped early to make room.
  static constexpr ServeLimits kLimits{
      .request_read_timeout = std::chrono::milliseconds(300),
      .head_grace = std::chrono::seconds(60),
      .max_request_head = 256,
      .max_request_body = 64,
      .max_connections = 2,
      .max_event_streams = 2,
  };

  void SetUp() override {
    auto bound = server_.start(0);
    ASSERT_TRUE(bound) << bound.error();
    port_ = *bound;
  }

  std::string head(std::string_view line, std::string_view extra = "") const {
    return fmt::format("{}\r\nHost: 127.0.0.1:{}\r\n{}: {}\r\n{}\r\n", line, port_, kTokenHeader, server_.token(),
                       extra);
  }

  BridgeServer server_{[](std::string, json::Ordered args, commands::Resolver resolve) { resolve(args); }, kLimits};
  std::uint16_t port_ = 0;
};

TEST_F(SmallLimitsTest, EachLimitAnswersWithItsStatus) {
  struct Case {
    std::string name;
    std::string sent;
    std::string status;
  };
  // The second case declares 10 body bytes and sends 2. The third declares 65 against a limit of
  // 64 and sends none. Neither carries an Origin, so both limits apply before the origin is
  // judged.
  for (const Case& c : {
           Case{"head not finished in time", "GET / HTTP/1.1\r\nHost: 127.0.0.1", "408"},
           Case{"body not finished in time", head("POST /__zentor/invoke HTTP/1.1", "Content-Length: 10\r\n") + "{}",
                "408"},
           Case{"body over the limit", head("POST /__zentor/invoke HTTP/1.1", "Content-Length: 65\r\n"), "413"},
           Case{"head over the limit", head("GET / HTTP/1.1", "X: " + std::string(256, 'a') + "\r\n"), "431"},
       }) {
    SCOPED_TRACE(c.name);
    RawHttp http(port_);
    http.send(c.sent);
    EXPECT_TRUE(http.read_all().starts_with("HTTP/1.1 " + c.status + " ")) << http.read_all().substr(0, 80);
  }

  // Both slots held by proven connections (event streams): a newcomer is told
  // at once; once one ends, the next is served.
  std::vector<std::unique_ptr<RawHttp>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<RawHttp>(port_));
    streams.back()->send(head("GET /__zentor/events HTTP/1.1"));
    ASSERT_NE(streams.back()->read_until(": connected").find(": connected"), std::string::npos);
  }
  // Sends nothing at all: the 503 must come from the full slots alone, without a request being
  // read.
  RawHttp refused(port_);
  EXPECT_TRUE(refused.read_all().starts_with("HTTP/1.1 503 ")) << refused.read_all();
  // Destroying the client closes its socket, which is what gives the slot back.
  streams.pop_back();
  std::string answer;
  bool closed = false;
  // The server needs a moment to notice the closed stream, so a 503 is retried on a new
  // connection. The answer and the closed flag live outside the lambda to keep the result of the
  // last try.
  EXPECT_TRUE(wait_for([&] {
    RawHttp served(port_);
    served.send(head("GET / HTTP/1.1", "Connection: keep-alive\r\n"));
    answer = served.read_all();
    closed = served.closed_by_peer();
    return !answer.starts_with("HTTP/1.1 503 ");
  }));
  // One answer per connection, whatever the client asked for.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 80);
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(closed);
}

TEST(BridgeServerSlotsTest, InvokesAreAnsweredWhileTokenlessClientsFloodTheSlots) {
  // Eight slots; 12 clients without the token each send one byte and reopen
  // their connection as soon as it is dropped, as long as the test runs.
  constexpr ServeLimits limits{.head_grace = std::chrono::milliseconds(100), .max_connections = 8};
  BridgeServer server([](std::string, json::Ordered args, commands::Resolver resolve) { resolve(args); }, limits);
  auto bound = server.start(0);
  ASSERT_TRUE(bound) << bound.error();
  std::uint16_t port = *bound;

  std::atomic<bool> flooding{true};
  std::atomic<int> reopened{0};
  std::jthread flood([&] {
    std::vector<std::unique_ptr<RawHttp>> clients(12);
    while (flooding) {
      for (auto& c : clients) {
        // Only clients that the server has dropped reconnect; the others keep holding their slot.
        if (c && !c->closed_by_peer()) continue;
        c = std::make_unique<RawHttp>(port);
        c->send("G");
        ++reopened;
      }
      // Reads whatever comes (nothing, or a refusal) until the server drops it.
      for (auto& c : clients) c->read_until("\x01", std::chrono::milliseconds(5));
    }
  });

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  client.set_default_headers(
      {{std::string(kTokenHeader), server.token()}, {"Origin", fmt::format("http://127.0.0.1:{}", port)}});
  // Declared after the flood thread, so it is destroyed first and clears the flag before the
  // jthread's destructor joins. Without it, a failed ASSERT would return into a join that never
  // ends.
  struct StopFlood {
    std::atomic<bool>& flag;
    ~StopFlood() { flag = false; }
  } stop_flood{flooding};
  // The first 12 connections count as well, so more than 24 means that at least 13 were made again
  // after a drop and the flood is in full swing.
  ASSERT_TRUE(wait_for([&] { return reopened.load() > 24; }));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // Doubled braces are literal ones for fmt: with i = 3 the body is
    // {"cmd":"echo","args":{"n":3}}. The changing number ties each answer to its own request.
    auto res = client.Post("/__zentor/invoke", fmt::format(R"({{"cmd":"echo","args":{{"n":{}}}}})", i),
                           "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, fmt::format(R"({{"ok":{{"n":{}}}}})", i));
  }
}

}  // namespace
}  // namespace zentor::shell
