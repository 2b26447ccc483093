// The request envelope shared by --stdio, the served invoke, the window's
// bridge and --invoke's JSON-ARGS.
#include "shell/request.hpp"

#include <gtest/gtest.h>

#include "commands/router.hpp"

namespace zentor::shell {
namespace {

// Arrays inside one another: nested(2) is "[[]]", nested(0) is empty.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RequestEnvelope, ReadsIdNameAndArguments) {
  struct Case {
    std::string text;
    // No value means the text had no id; an id of null is a value holding JSON null. The second
    // and fourth cases keep the two apart.
    std::optional<json::Ordered> id;
    std::string name;
    json::Ordered args;
  };
  // Missing args become an empty object, but args given as null stay null. Key order does not
  // matter, and an unknown key such as "more" is ignored.
  for (const Case& c : {
           Case{R"({"id":7,"cmd":"get_config","args":{"a":1}})", 7, "get_config", {{"a", 1}}},
           Case{R"({"cmd":"get_config"})", std::nullopt, "get_config", json::Ordered::object()},
           Case{R"({"args":[1],"id":"x","cmd":"c"})", "x", "c", json::Ordered::array({1})},
           Case{R"({"id":null,"cmd":"c","args":null,"more":1})", json::Ordered(), "c", json::Ordered()},
       }) {
    SCOPED_TRACE(c.text);
    auto request = parse_request(c.text);
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->id, c.id);
    EXPECT_EQ(request->name, c.name);
    EXPECT_EQ(request->args, c.args);
  }
}

TEST(RequestEnvelope, RefusalsCarryOneTextAndTheIdWhenKnown) {
  const std::string not_command(kRequestNotCommand);
  struct Case {
    std::string text;
    std::string message_start;
    bool too_deep;
    std::optional<json::Ordered> id;
  };
  // The error carries the id only when the text was read as an object that has one. Text that is
  // too deep, broken or has a repeated key gives no id, even where "id":1 stands before the fault.
  for (const Case& c : {
           Case{R"({"id":1,"cmd":"c","args":)" + nested(100000) + "}", std::string(commands::kRequestTooDeep), true,
                std::nullopt},
           Case{R"({"id":1,"cmd":)", "invalid request: ", false, std::nullopt},
           Case{R"({"id":1,"id":2,"cmd":"c"})", "invalid request: ", false, std::nullopt},
           Case{R"(["get_config"])", not_command, false, std::nullopt},
           Case{R"({"id":3,"cmd":5})", not_command, false, 3},
           Case{R"({"id":4})", not_command, false, 4},
           Case{R"({"cmd":"c","args":{}} x)", "invalid request: ", false, std::nullopt},
       }) {
    // The first text is over 200000 characters long, so the trace shows only its start.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto request = parse_request(c.text);
    ASSERT_FALSE(request);
    EXPECT_TRUE(request.error().message.starts_with(c.message_start)) << request.error().message;
    EXPECT_EQ(request.error().too_deep, c.too_deep);
    EXPECT_EQ(request.error().id, c.id);
  }
  // Depth is counted over the whole text: the envelope and "args" take two levels.
  EXPECT_TRUE(parse_request(R"({"cmd":"c","args":{"v":)" + nested(510) + "}}"));
}

TEST(RequestEnvelope, InvokeArgumentsAloneKeepTheReadersMessage) {
  EXPECT_EQ(parse_request_args(R"({"serverId":"a"})"), json::Ordered({{"serverId", "a"}}));
  // The arguments need not be an object: a bare number is passed on as it is.
  EXPECT_EQ(parse_request_args("5"), json::Ordered(5));
  EXPECT_EQ(parse_request_args(nested(600)).error(), commands::kRequestTooDeep);
  auto broken = parse_request_args("{");
  ASSERT_FALSE(broken);
  // Without an envelope around it, the parser's own message comes back with no "invalid request"
  // prefix.
  EXPECT_FALSE(broken.error().starts_with("invalid request")) << broken.error();
}

}  // namespace
}  // namespace zentor::shell
