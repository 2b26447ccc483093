// The request envelope every front end sends to the native side:
// {"id":ID,"cmd":NAME,"args":{...}}, as a --stdio line, the body of a served
// invoke or a message of the window's bridge; and --invoke's JSON-ARGS alone.
//
// The text is checked for its nesting depth before it is parsed
// (commands::request_too_deep), then read with the strict reader. Every refusal
// is one text beginning "invalid request: ", except that JSON-ARGS that do not
// parse give the reader's own message. Any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace zentor::shell {

struct CommandRequest {
  std::optional<json::Ordered> id;  // "id" as sent, any JSON value; none when absent
  std::string name;                 // "cmd"
  json::Ordered args;               // "args" as sent, any JSON value; {} when absent
};

struct RequestRefusal {
  // commands::kRequestTooDeep; "invalid request: " and the reader's message for
  // text that is not JSON; kRequestNotCommand for a JSON value that is not an
  // object with a text "cmd".
  std::string message;
  // Refused for its depth, before parsing: the request may be well formed, so
  // its sender may be waiting for a reply, yet its id cannot be known.
  bool too_deep = false;
  // The "id" of an object that has one.
  std::optional<json::Ordered> id;
};

inline constexpr std::string_view kRequestNotCommand = "invalid request: `cmd` must be a command name";

std::expected<CommandRequest, RequestRefusal> parse_request(std::string_view text);

// --invoke's JSON-ARGS: commands::kRequestTooDeep, or the reader's message for
// text that is not JSON; any JSON value is returned.
std::expected<json::Ordered, std::string> parse_request_args(std::string_view text);

}  // namespace zentor::shell
