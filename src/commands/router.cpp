#include "commands/router.hpp"

#include <malloc.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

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
#include "core/ports.hpp"
#include "routing/model.hpp"
#include "routing/presets.hpp"
#include "utils/runtime.hpp"

namespace zentor::commands {
namespace {

Reply check_port_available_command(const json::Ordered& args, shell::AppHandle&) {
  auto port = arg_u16(args, "check_port_available", "port");
  if (!port) return std::unexpected(port.error());
  return json::Ordered(check_port_available(*port));
}

Reply list_routing_rules_command(const json::Ordered&, shell::AppHandle& app) {
  auto config = routing::get_routing_config(app);
  if (!config) return std::unexpected(config.error());
  return routing::to_json(config->rules);
}

Reply get_preset_rulesets_command(const json::Ordered&, shell::AppHandle&) {
  json::Ordered list = json::Ordered::array();
  for (const auto& preset : routing::get_preset_rulesets()) list.push_back(routing::to_json(preset));
  return list;
}

// One line per command. A nullptr handler answers "Command {} is not yet available";
// replace it with the body's handler when the body exists.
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
static_assert(kTable.size() == 57);

Reply call(const Command& command, const json::Ordered& args, shell::AppHandle& app) {
  if (command.handler == nullptr) {
    return std::unexpected(fmt::format("Command {} is not yet available", command.name));
  }
  try {
    return command.handler(args, app);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(fmt::format("command {} failed", command.name));
  }
}

const json::Ordered* find_key(const json::Ordered& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Reads a present value with a throwing field reader, wrapping its message.
template <typename T, typename Reader>
std::expected<T, std::string> read_arg(const json::Ordered& args, std::string_view command, std::string_view key,
                                       Reader&& reader) {
  const auto* value = find_key(args, key);
  if (value == nullptr) return std::unexpected(missing_key(command, key));
  auto r = json::read_value<T>(*value, std::forward<Reader>(reader));
  if (!r) return std::unexpected(invalid_args(key, command, r.error()));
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

// AddressSanitizer brings a heap of its own: glibc's allocator then stays unset
// until the first malloc_trim sets it up, and a second task ending at that
// moment reads its half-built arena (a crash seen in the sanitizer build).
// Nothing of that heap is in use, so there is nothing to give back either.
#if defined(__SANITIZE_ADDRESS__)
#define ZENTOR_OWN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZENTOR_OWN_HEAP 1
#endif
#endif

namespace {

// A task's reply may be large (the whole server list is tens of megabytes as a
// JSON tree, built on a worker's own heap arena); malloc keeps such freed
// memory for later, so the idle program would stay that big. It is given back
// once no task command has run for a short quiet spell: giving it back after
// every task would make each following command fault its pages in anew, and
// the trim holds the allocator's locks while the next command wants them.
class HeapReturn {
 public:
  void task_started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void task_ended() {
    std::lock_guard lock(mutex_);
    --running_;
    pending_ = true;
    last_end_ = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }

 private:
  static constexpr auto kQuiet = std::chrono::milliseconds(300);

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return pending_ && running_ == 0; });
      const auto due = last_end_ + kQuiet;
      if (std::chrono::steady_clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      pending_ = false;
#ifndef ZENTOR_OWN_HEAP
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
#endif
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  int running_ = 0;
  bool pending_ = false;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_end_;
};

HeapReturn& heap_return() {
  static auto* keeper = new HeapReturn();  // outlives every detached task
  return *keeper;
}

}  // namespace

void run_command(const Command& command, json::Ordered args, shell::AppHandle& app, Resolver resolve) {
  if (command.runs == Runs::Main) {
    resolve(call(command, args, app));
    return;
  }
  // The handle outlives every task: handles live for the whole process.
  heap_return().task_started();
  runtime::spawn([&command, args = std::move(args), &app, resolve = std::move(resolve)] {
    struct Ended {
      ~Ended() { heap_return().task_ended(); }
    } ended;
    resolve(call(command, args, app));
  });
}

Answer Answer::from_text(std::string compact) {
  Answer answer;
  answer.text_ = std::make_shared<std::string>(std::move(compact));
  return answer;
}

std::string Answer::text() const { return text_ ? *text_ : json::compact(static_cast<const json::Ordered&>(*this)); }

std::string Answer::take_text() && {
  if (text_ && text_.use_count() == 1) return std::move(*text_);
  return text();
}

json::Ordered Answer::value() const {
  if (!text_) return *this;
  return json::Ordered::parse(*text_);
}

std::string Answer::dump(int indent, char indent_char, bool ensure_ascii, error_handler_t error_handler) const {
  if (!text_) return json::Ordered::dump(indent, indent_char, ensure_ascii, error_handler);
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
  prefix.resize(prefix.size() - 5);
  return {std::move(prefix), std::move(*reply).take_text(), "}"};
}

std::string reply_line(json::Ordered head, Reply reply) {
  auto parts = reply_line_parts(std::move(head), std::move(reply));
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

bool dispatch(std::string_view name, json::Ordered args, shell::AppHandle& app, Resolver resolve) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  run_command(*command, std::move(args), app, std::move(resolve));
  return true;
}

bool request_too_deep(std::string_view text) { return json::nests_deeper_than(text, kMaxRequestDepth); }

void invoke(std::string_view name, json::Ordered args, shell::AppHandle& app, Resolver resolve) {
  if (!dispatch(name, std::move(args), app, resolve)) {
    resolve(std::unexpected(fmt::format("Command {} not found", name)));
  }
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return invalid_args(key, command, fmt::format("command {} missing required key {}", command, key));
}

ArgText arg_string(const json::Ordered& args, std::string_view command, std::string_view key) {
  return read_arg<std::string>(args, command, key, json::as_string);
}

std::expected<bool, std::string> arg_bool(const json::Ordered& args, std::string_view command, std::string_view key) {
  return read_arg<bool>(args, command, key, json::as_bool);
}

std::expected<std::uint16_t, std::string> arg_u16(const json::Ordered& args, std::string_view command,
                                                  std::string_view key) {
  return read_arg<std::uint16_t>(args, command, key,
                                 [](const json::Ordered& v) { return json::as_uint<std::uint16_t>(v, "u16"); });
}

std::expected<std::vector<std::string>, std::string> arg_string_list(const json::Ordered& args,
                                                                     std::string_view command, std::string_view key) {
  return read_arg<std::vector<std::string>>(args, command, key, [](const json::Ordered& v) {
    std::vector<std::string> out;
    for (const auto& item : json::as_array(v)) out.push_back(json::as_string(item));
    return out;
  });
}

std::expected<std::optional<std::string>, std::string> arg_opt_string(const json::Ordered& args,
                                                                      std::string_view command, std::string_view key) {
  if (find_key(args, key) == nullptr) return std::optional<std::string>();
  return read_arg<std::optional<std::string>>(args, command, key, json::as_opt_string);
}

std::expected<const json::Ordered*, std::string> arg_value(const json::Ordered& args, std::string_view command,
                                                           std::string_view key) {
  const auto* value = find_key(args, key);
  if (value == nullptr) return std::unexpected(missing_key(command, key));
  return value;
}

bool check_port_available(std::uint16_t port) { return core::port_is_free(port); }

}  // namespace zentor::commands
