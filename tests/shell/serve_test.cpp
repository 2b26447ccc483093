// The bridge over HTTP: pages, invocations and the event stream, and the
// refusal of requests that do not come from the served page.
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell/serve.hpp"
#include "support/sandbox.hpp"

namespace zentor::shell {
namespace {

using zentor::testing::wait_for;

class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = server_.start(0);
    ASSERT_TRUE(bound) << bound.error();
    port_ = *bound;
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }

  httplib::Result post_invoke(const std::string& body, const std::string& origin) {
    httplib::Headers headers;
    if (!origin.empty()) headers.emplace("Origin", origin);
    return client().Post("/__zentor/invoke", headers, body, "application/json");
  }

  std::atomic<int> invocations_{0};
  BridgeServer server_{[this](std::string name, json::Ordered args, commands::Resolver resolve) {
    ++invocations_;
    if (name == "echo") {
      resolve(args);
    } else if (name == "later") {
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
  EXPECT_EQ(res->body.find("<script src=\"/__zentor/bridge.js\"></script>"), head + 6);

  auto script = client().Get("/__zentor/bridge.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_NE(script->body.find("__ZENTOR_BRIDGE__"), std::string::npos);
}

TEST_F(BridgeServerTest, InvokeAnswersOkOrErrFromAnyThread) {
  struct Case {
    std::string body;
    std::string reply;
  };
  for (const Case& c : {Case{R"({"cmd":"echo","args":{"serverId":"a"}})", R"({"ok":{"serverId":"a"}})"},
                        Case{R"({"cmd":"echo"})", R"({"ok":{}})"},
                        Case{R"({"cmd":"later","args":{}})", R"({"ok":"done"})"},
                        Case{R"({"cmd":"Connect","args":{}})", R"({"err":"Command Connect not found"})"}}) {
    SCOPED_TRACE(c.body);
    auto res = post_invoke(c.body, origin_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.reply);
  }
  auto bad = post_invoke(R"({"args":{}})", origin_);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(BridgeServerTest, RequestsFromElsewhereAreRefusedAndRunNothing) {
  for (const std::string& origin : {std::string(), std::string("http://evil.example"),
                                    std::string("http://127.0.0.1:1")}) {
    SCOPED_TRACE(origin);
    auto res = post_invoke(R"({"cmd":"echo"})", origin);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
  // A form post (no JSON body type) and a rebound host name.
  httplib::Headers form{{"Origin", origin_}};
  auto res = client().Post("/__zentor/invoke", form, R"({"cmd":"echo"})", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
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
  ASSERT_TRUE(wait_for([&] { return text().find(": connected") != std::string::npos; }));
  server_.publish("connection-state-changed", "Connecting");
  server_.publish("traffic-stats", {{"upload", 1}, {"download", 2}});
  ASSERT_TRUE(wait_for([&] { return text().find("traffic-stats") != std::string::npos; }));
  EXPECT_NE(text().find("data: {\"event\":\"connection-state-changed\",\"payload\":\"Connecting\"}\n\n"
                        "data: {\"event\":\"traffic-stats\",\"payload\":{\"download\":2,\"upload\":1}}\n\n"),
            std::string::npos);
  server_.stop();
  EXPECT_TRUE(wait_for([&] { return ended.load(); }));
  reader.join();
}

}  // namespace
}  // namespace zentor::shell
