/*
 * Turns request text into a command name, arguments and an optional id, or into a refusal. Each
 * check relies on the one before it: depth, JSON syntax, object, then the command name.
 */
#include "shell/request.hpp"

#include "commands/router.hpp"

namespace zentor::shell {
namespace {

std::unexpected<RequestRefusal> refuse(std::string message, std::optional<json::Ordered> id = std::nullopt) {
  return std::unexpected(RequestRefusal{std::move(message), false, std::move(id)});
}

}  // namespace

std::expected<CommandRequest, RequestRefusal> parse_request(std::string_view text) {
  if (commands::request_too_deep(text)) {
    return std::unexpected(RequestRefusal{std::string(commands::kRequestTooDeep), true, std::nullopt});
  }
  auto document = json::parse_strict(text);
  if (!document) return refuse("invalid request: " + document.error());
  if (!document->is_object()) return refuse(std::string(kRequestNotCommand));
  CommandRequest request;
  // Taken before "cmd" is checked so that a refusal can carry it: {"id":7,"cmd":5} is refused with
  // id 7. An explicit null counts as present.
  if (auto id = document->find("id"); id != document->end()) request.id = std::move(*id);
  auto cmd = document->find("cmd");
  if (cmd == document->end() || !cmd->is_string())
    return refuse(std::string(kRequestNotCommand), std::move(request.id));
  request.name = cmd->get<std::string>();
  // The type is not checked here: "args":[1] passes through as an array, so whoever uses the
  // arguments must expect any JSON value.
  if (auto args = document->find("args"); args != document->end()) {
    request.args = std::move(*args);
  } else {
    request.args = json::Ordered::object();
  }
  return request;
}

std::expected<json::Ordered, std::string> parse_request_args(std::string_view text) {
  if (commands::request_too_deep(text)) return std::unexpected(std::string(commands::kRequestTooDeep));
  return json::parse_strict(text);
}

}  // namespace zentor::shell
