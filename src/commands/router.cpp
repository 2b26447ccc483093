/*
 * Finds a command by name, runs its handler in the call itself or on a runtime task, and gives the
 * reply to the resolver. Control goes from invoke through dispatch, which looks up the table
 * entry, to run_command, which picks the thread, and run_handler, which turns exceptions into
 * error replies. The argument helpers report a missing key and a wrong type in one form of text.
 * On the way out, an answer already written as JSON text is spliced into its reply line without
 * being parsed.
 */
#include "commands/router.hpp"

#include <array>
#include <exception>

#include "commands/build_info.hpp"
#include "commands/config.hpp"
#include "commands/connection.hpp"
#include "commands/connection_state.hpp"
#include "commands/diagnostics.hpp"
#include "commands/favorites.hpp"
#include "commands/logs.hpp"
#include "commands/probes.hpp"
#include "commands/proxy.hpp"
#include "commands/routing.hpp"
#include "commands/server.hpp"
#include "commands/server_links.hpp"
#include "commands/sidecar_commands.hpp"
#include "commands/stats.hpp"
#include "commands/subscription.hpp"
#include "commands/tray.hpp"
#include "commands/update.hpp"
#include "utils/runtime.hpp"

namespace zentor::commands {
namespace {

// One line per command, in the order of the command list.
constexpr auto kTable = std::to_array<Command>({
    {"connect", Runs::Task, connect_command},
    {"disconnect", Runs::Task, disconnect_command},
    {"switch_server", Runs::Task, switch_server_command},
    {"reload_config", Runs::Task, reload_config_command},
    {"get_connection_state", Runs::Main, get_connection_state},
    {"get_traffic_stats", Runs::Main, get_traffic_stats},
    {"get_active_ports", Runs::Main, get_active_ports},
    {"check_port_available", Runs::Main, check_port_available_command},
    {"start_sidecar", Runs::Task, start_sidecar},
    {"stop_sidecar", Runs::Task, stop_sidecar},
    {"restart_sidecar", Runs::Task, restart_sidecar},
    {"sidecar_status", Runs::Task, sidecar_status},
    {"verify_sidecar_integrity", Runs::Task, verify_sidecar_integrity},
    {"check_tun_capability", Runs::Task, check_tun_capability},
    {"ensure_tun_capability", Runs::Task, ensure_tun_capability},
    {"set_system_proxy", Runs::Main, set_system_proxy_command},
    {"clear_system_proxy", Runs::Main, clear_system_proxy_command},
    {"check_proxy_conflict", Runs::Main, check_proxy_conflict_command},
    {"list_servers", Runs::Task, list_servers_command},
    {"add_server", Runs::Main, add_server_command},
    {"update_server", Runs::Main, update_server_command},
    {"delete_server", Runs::Main, delete_server_command},
    {"add_server_manual", Runs::Task, add_server_manual_command},
    {"ping_server", Runs::Task, ping_server_command},
    {"url_test_server", Runs::Task, url_test_server_command},
    {"test_all_servers", Runs::Task, test_all_servers_command},
    {"auto_select_server", Runs::Task, auto_select_server_command},
    {"toggle_favorite", Runs::Task, toggle_favorite_command},
    {"reorder_favorites", Runs::Task, reorder_favorites_command},
    {"list_subscriptions", Runs::Main, list_subscriptions_command},
    {"add_subscription", Runs::Main, add_subscription_command},
    {"update_subscription", Runs::Main, update_subscription_command},
    {"delete_subscription", Runs::Main, delete_subscription_command},
    {"fetch_subscription", Runs::Task, fetch_subscription_command},
    {"add_subscription_with_fetch", Runs::Task, add_subscription_with_fetch_command},
    {"get_config", Runs::Main, get_config_command},
    {"update_config", Runs::Main, update_config_command},
    {"list_routing_rules", Runs::Main, list_routing_rules_command},
    {"add_routing_rule", Runs::Main, add_routing_rule_command},
    {"update_routing_rule", Runs::Main, update_routing_rule_command},
    {"delete_routing_rule", Runs::Main, delete_routing_rule_command},
    {"reorder_routing_rules", Runs::Main, reorder_routing_rules_command},
    {"get_preset_rulesets", Runs::Main, get_preset_rulesets_command},
    {"activate_preset", Runs::Main, activate_preset_command},
    {"deactivate_preset", Runs::Main, deactivate_preset_command},
    {"apply_preset_ruleset", Runs::Main, apply_preset_ruleset_command},
    {"deactivate_all_presets_and_rules", Runs::Main, deactivate_all_presets_and_rules_command},
    {"get_logs", Runs::Main, get_logs_command},
    {"clear_logs", Runs::Main, clear_logs_command},
    {"export_logs", Runs::Main, export_logs_command},
    {"get_cumulative_stats", Runs::Main, get_cumulative_stats_command},
    {"reset_stats", Runs::Main, reset_stats_command},
    {"get_build_info", Runs::Main, get_build_info_command},
    {"get_memory_stats", Runs::Main, get_memory_stats_command},
    {"refresh_tray_menu", Runs::Main, refresh_tray_menu_command},
    {"check_for_updates", Runs::Task, check_for_updates},
    {"run_diagnostics", Runs::Task, run_diagnostics},
});
// Adding or removing an entry breaks the build until this count follows. Duplicate names are not
// caught: find_command would return the first of them.
static_assert(kTable.size() == 57);

// Turns whatever a handler throws into an error reply, so that the resolver is still called and no
// exception leaves a runtime task from here.
Reply run_handler(const Command& command, const json::Ordered& args, shell::AppHandle& app, core::Services& services) {
  try {
    // The Call holds only references and a name view. The arguments belong to run_command's frame
    // or its task, so a handler must not keep pointers into them after it returns.
    return command.handler(Call{{command.name, args}, app, services});
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("command {} failed", command.name));
  }
}

// Arguments that are not an object, such as null or an array, count as having no keys, so a
// required argument is then reported as missing. A key whose value is null is still found. The
// pointer leads into `args`.
const json::Ordered* find_key(const json::Ordered& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Reads a present value with a throwing field reader, wrapping its message.
template <typename T, typename Reader>
std::expected<T, std::string> read_arg(const CallArgs& call, std::string_view key, Reader&& reader) {
  // Absence is settled before the reader runs; a null that is present goes to the reader, which
  // decides whether to accept it.
  const auto* value = find_key(call.args, key);
  if (value == nullptr) return std::unexpected(missing_key(call.name, key));
  auto r = json::read_value<T>(*value, std::forward<Reader>(reader));
  if (!r) return std::unexpected(invalid_args(key, call.name, r.error()));
  return r;
}

}  // namespace

std::span<const Command> command_table() { return kTable; }

const Command* find_command(std::string_view name) {
  for (const auto& c : kTable) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

void run_command(const Command& command, json::Ordered args, shell::AppHandle& app, core::Services& services,
                 Resolver resolve) {
  if (command.runs == Runs::Main) {
    // Resolves on the caller's stack, so the resolver has finished by the time this returns.
    resolve(run_handler(command, args, app, services));
    return;
  }
  // The handle and the services outlive every task: they live for the whole process.
  runtime::spawn_returning_memory([&command, args = std::move(args), &app, &services, resolve = std::move(resolve)] {
    // The task owns the arguments and the resolver because the caller's frame may be gone by now.
    // The command is held by reference, which works for entries of the static table; a caller
    // passing its own Command must keep it alive until the task ends.
    resolve(run_handler(command, args, app, services));
  });
}

// Only `text_` is filled and the inherited JSON value stays null, so code must read such an answer
// through the members of Answer and not through the base. The text is not checked here.
Answer Answer::from_text(std::string compact) {
  Answer answer;
  answer.text_ = std::make_shared<std::string>(std::move(compact));
  return answer;
}

std::string Answer::text() const { return text_ ? *text_ : json::compact(static_cast<const json::Ordered&>(*this)); }

std::string Answer::take_text() && {
  // Moving the text out while another copy of the answer shares it would empty that copy too,
  // hence the count. A shared text is copied, and a tree is written out, by text().
  if (text_ && text_.use_count() == 1) return std::move(*text_);
  return text();
}

// A tree is copied without its Answer part. A text is parsed anew on each call, as nothing is
// cached.
json::Ordered Answer::value() const {
  if (!text_) return *this;
  return json::Ordered::parse(*text_);
}

std::string Answer::dump(int indent, char indent_char, bool ensure_ascii, error_handler_t error_handler) const {
  if (!text_) return json::Ordered::dump(indent, indent_char, ensure_ascii, error_handler);
  // The text is already compact, so dump() returns it as it is, without consulting the error
  // handler. dump(2) or ASCII escaping needs other output and goes through a parse and a second
  // write.
  if (indent < 0 && !ensure_ascii) return *text_;
  return value().dump(indent, indent_char, ensure_ascii, error_handler);
}

ReplyLineParts reply_line_parts(json::Ordered head, Reply reply) {
  if (!reply) {
    head["err"] = std::move(reply.error());
    return {json::compact(head), {}, {}};
  }
  if (!reply->is_text()) {
    head["ok"] = std::move(static_cast<json::Ordered&>(*reply));
    return {json::compact(head), {}, {}};
  }
  // The head with a null answer ends in `null}`: the written text takes its place.
  head["ok"] = nullptr;
  std::string prefix = json::compact(head);
  // Cuts the five characters of `null}`. A head {"id":7} is written as {"id":7,"ok":null} and cut
  // to {"id":7,"ok": so that the text [1] and the tail give {"id":7,"ok":[1]}. This needs "ok" to
  // be the last member, so the caller's head must not bring its own.
  prefix.resize(prefix.size() - 5);
  return {std::move(prefix), std::move(*reply).take_text(), "}"};
}

std::string reply_line(json::Ordered head, Reply reply) {
  auto parts = reply_line_parts(std::move(head), std::move(reply));
  // An empty tail marks an error or a tree answer, whose line is already complete in the head.
  if (parts.tail.empty()) return std::move(parts.head);
  // The text is megabytes: one pass puts it behind the head (growing the
  // text's own buffer would copy it, then move it again to make room).
  std::string line;
  line.reserve(parts.head.size() + parts.text.size() + parts.tail.size());
  line += parts.head;
  line += parts.text;
  line += parts.tail;
  return line;
}

bool dispatch(std::string_view name, json::Ordered args, shell::AppHandle& app, core::Services& services,
              Resolver resolve) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  run_command(*command, std::move(args), app, services, std::move(resolve));
  return true;
}

bool request_too_deep(std::string_view text) { return json::nests_deeper_than(text, kMaxRequestDepth); }

void invoke(std::string_view name, json::Ordered args, shell::AppHandle& app, core::Services& services,
            Resolver resolve) {
  // The resolver is copied and not moved, because it is still needed below when the name is
  // unknown. Only one of the two copies gets called, which keeps it to one reply per invocation.
  if (!dispatch(name, std::move(args), app, services, resolve)) {
    resolve(std::unexpected(fmt::format("Command {} not found", name)));
  }
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Takes the command first, while invalid_args takes the key first; both are string views, so a
// swap would still compile. For delete_server and id the text is "invalid args `id` for command
// `delete_server`: command delete_server missing required key id".
std::string missing_key(std::string_view command, std::string_view key) {
  return invalid_args(key, command, fmt::format("command {} missing required key {}", command, key));
}

ArgText arg_string(const CallArgs& call, std::string_view key) {
  return read_arg<std::string>(call, key, json::as_string);
}

std::expected<bool, std::string> arg_bool(const CallArgs& call, std::string_view key) {
  return read_arg<bool>(call, key, json::as_bool);
}

std::expected<bool, std::string> arg_flag(const CallArgs& call, std::string_view key) {
  const auto* value = find_key(call.args, key);
  // Null and absent are answered before arg_bool, which reports a missing key as an error. Other
  // values still go through it, so a value of the wrong type is not taken as false.
  if (value == nullptr || value->is_null()) return false;
  return arg_bool(call, key);
}

std::expected<std::uint16_t, std::string> arg_u16(const CallArgs& call, std::string_view key) {
  return read_arg<std::uint16_t>(call, key,
                                 [](const json::Ordered& v) { return json::as_uint<std::uint16_t>(v, "u16"); });
}

std::expected<std::vector<std::string>, std::string> arg_string_list(const CallArgs& call, std::string_view key) {
  return read_arg<std::vector<std::string>>(call, key, [](const json::Ordered& v) {
    std::vector<std::string> out;
    // One item that as_string refuses fails the whole argument; no partial list comes back.
    for (const auto& item : json::as_array(v)) out.push_back(json::as_string(item));
    return out;
  });
}

std::expected<std::optional<std::string>, std::string> arg_opt_string(const CallArgs& call, std::string_view key) {
  // read_arg would report an absent key as an error, so absence becomes an empty optional here. A
  // null that is present is left to as_opt_string.
  if (find_key(call.args, key) == nullptr) return std::optional<std::string>();
  return read_arg<std::optional<std::string>>(call, key, json::as_opt_string);
}

// The pointer leads into the call's arguments and is valid only as long as they are. It is never
// null on success: a JSON null comes back as a pointer to that null value.
std::expected<const json::Ordered*, std::string> arg_value(const CallArgs& call, std::string_view key) {
  const auto* value = find_key(call.args, key);
  if (value == nullptr) return std::unexpected(missing_key(call.name, key));
  return value;
}

}  // namespace zentor::commands
