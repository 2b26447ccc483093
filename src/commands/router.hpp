// The command router: the one door from the front end to native code.
//
// A fixed table maps 57 command names to handlers. Each entry says where the
// handler runs: Main (inside the router's own call, on the shell's main thread)
// or Task (on a new task of zentor::runtime; the router returns at once). The
// table lives in router.cpp; each handler lives in src/commands/<area>.{hpp,cpp}
// and is a thin adapter: it reads its arguments, calls the layer that does the
// work and shapes the reply.
//
// Handlers receive the call (its name, arguments, application handle and
// services) and read their arguments with the arg_* helpers below, which
// produce the shell's texts:
//   "invalid args `{key}` for command `{command}`: {reason}"
// where the reason of a missing key is "command {command} missing required key {key}"
// and otherwise the JSON reader's message. Keys a command does not read are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/services.hpp"
#include "shell/app_handle.hpp"
#include "utils/json.hpp"

namespace zentor::commands {

// A command's answer: a JSON value, or, for lists of thousands of records, the
// same value already written as compact JSON text. The shells put such a text
// into their reply lines as it stands (reply_line), so that a large list is
// never built as a tree only to be written out again.
class Answer : public json::Ordered {
 public:
  using json::Ordered::Ordered;
  Answer() = default;
  Answer(json::Ordered value) : json::Ordered(std::move(value)) {}  // NOLINT: every JSON value is an answer

  // `compact` is one JSON value in compact form, valid UTF-8.
  static Answer from_text(std::string compact);
  bool is_text() const { return text_ != nullptr; }
  // The answer as compact JSON text (invalid UTF-8 of a tree replaced by U+FFFD).
  std::string text() const;
  // The same text, moved out when this answer is its only holder (a list of
  // thousands of servers is megabytes: copying it costs more than writing it).
  std::string take_text() &&;
  // The answer as a JSON value (a written text parsed back).
  json::Ordered value() const;
  // As the JSON library's dump, for a text answer too.
  std::string dump(int indent = -1, char indent_char = ' ', bool ensure_ascii = false,
                   error_handler_t error_handler = error_handler_t::strict) const;

 private:
  // Shared between copies of the answer; never changed while shared.
  std::shared_ptr<std::string> text_;
};

// A command's outcome: its answer (null for none) or the error text the front
// end receives as the rejection of its call.
using Reply = std::expected<Answer, std::string>;

// One compact reply line: the members of `head` (e.g. the request's id), then
// "ok" with the answer or "err" with the error text.
std::string reply_line(json::Ordered head, Reply reply);

// The same line in three parts whose concatenation is reply_line's: a shell
// that writes it to a stream writes the megabytes of a text answer from the
// answer's own buffer instead of joining them to the head first. `text` and
// `tail` are empty unless the answer is a text.
struct ReplyLineParts {
  std::string head;
  std::string text;
  std::string_view tail;
};
ReplyLineParts reply_line_parts(json::Ordered head, Reply reply);

// The reply of an operation that returns nothing: null, or its error text.
inline Reply done(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return json::Ordered(nullptr);
}

// A command's name and arguments, which the arg_* helpers read.
struct CallArgs {
  std::string_view name;      // the command's name, as the table spells it
  const json::Ordered& args;  // as the shell delivered them (camelCase keys)
};

// One invocation as its handler sees it. Everything it refers to outlives the
// handler's run.
struct Call : CallArgs {
  shell::AppHandle& app;
  core::Services& services;
};

using Handler = Reply (*)(const Call& call);

enum class Runs { Main, Task };

struct Command {
  std::string_view name;
  Runs runs;
  Handler handler;
};

// The whole table, in the order of the command list.
std::span<const Command> command_table();
// Exact, case-sensitive lookup; nullptr for a name not in the table.
const Command* find_command(std::string_view name);

// Receives the one reply of one invocation, on whichever thread produced it.
using Resolver = std::function<void(Reply)>;

// Deepest nesting of arrays and objects that a request may have.
inline constexpr std::size_t kMaxRequestDepth = 512;

// Checked on every request document as it crosses into the native side (a
// --stdio line, a served invoke, a message of the window's bridge, --invoke's
// JSON-ARGS) before it is parsed, so that no parser, copy or destructor
// recurses through a hostile depth: true when its arrays and objects nest
// deeper than kMaxRequestDepth. The request is then refused with
// kRequestTooDeep.
bool request_too_deep(std::string_view text);
inline constexpr std::string_view kRequestTooDeep = "invalid request: nesting deeper than 512";

// Runs one invocation. For a name not in the table nothing runs, the resolver is
// not called and false is returned (the shell then rejects the call). Otherwise
// returns true and calls the resolver exactly once: before returning for a Main
// command, later from a runtime task for a Task command. Call it on the shell's
// main thread; handlers that throw are answered with the exception's text.
bool dispatch(std::string_view name, json::Ordered args, shell::AppHandle& app, core::Services& services,
              Resolver resolve);

// As dispatch, but an unknown name is answered "Command {} not found".
void invoke(std::string_view name, json::Ordered args, shell::AppHandle& app, core::Services& services,
            Resolver resolve);

// Runs one table entry as dispatch would (exposed for tests of the main/task split).
void run_command(const Command& command, json::Ordered args, shell::AppHandle& app, core::Services& services,
                 Resolver resolve);

// --- argument helpers -------------------------------------------------------

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);  // the full invalid-args text

using ArgText = std::expected<std::string, std::string>;

// Required values; null is a wrong type, not a missing key.
ArgText arg_string(const CallArgs& call, std::string_view key);
std::expected<bool, std::string> arg_bool(const CallArgs& call, std::string_view key);
// A boolean that may be null or missing (false).
std::expected<bool, std::string> arg_flag(const CallArgs& call, std::string_view key);
// A port: an integer 0..65535.
std::expected<std::uint16_t, std::string> arg_u16(const CallArgs& call, std::string_view key);
std::expected<std::vector<std::string>, std::string> arg_string_list(const CallArgs& call, std::string_view key);
// A text that may be null or missing (none).
std::expected<std::optional<std::string>, std::string> arg_opt_string(const CallArgs& call, std::string_view key);
// The raw value of a required key (for records read by arg_record).
std::expected<const json::Ordered*, std::string> arg_value(const CallArgs& call, std::string_view key);

// A record read by a throwing reader (json::ReadError), e.g. config::read_app_config.
template <typename T, typename Reader>
std::expected<T, std::string> arg_record(const CallArgs& call, std::string_view key, Reader&& reader) {
  auto value = arg_value(call, key);
  if (!value) return std::unexpected(value.error());
  auto record = json::read_value<T>(**value, std::forward<Reader>(reader));
  if (!record) return std::unexpected(invalid_args(key, call.name, record.error()));
  return record;
}

}  // namespace zentor::commands
