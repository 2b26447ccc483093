/*
 * Answers the front end's shell calls from one fixed table. A call is looked up by its full name,
 * its permission pair is checked against the access list of the current manifest, and only then
 * does the matching handler run. The handlers share one signature and hand failures back as error
 * text, so nothing is kept between calls. Opening an address has to pass two more gates before a
 * process starts.
 */
#include "shell/shell_commands.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "shell/autostart.hpp"
#include "shell/manifest.hpp"
#include "utils/process.hpp"

namespace zentor::shell {
namespace {

using commands::Reply;

// `name` is what the caller sends; `module` and `command` together are the permission looked up in
// the manifest, so a new row needs a pair that the access list grants.
struct ShellCommand {
  std::string_view name;
  std::string_view module;
  std::string_view command;
  Reply (*run)(std::string_view name, const json::Ordered& args, AppHandle& app, process::Runner& runner);
};

Reply app_version(std::string_view, const json::Ordered&, AppHandle&, process::Runner&) {
  return json::Ordered(manifest::current().identity.version);
}

// A null answer means only that xdg-open was started: its later events are discarded, so a handler
// that fails afterwards goes unreported.
Reply open_url(std::string_view name, const json::Ordered& args, AppHandle&, process::Runner& runner) {
  auto path = commands::arg_string(commands::CallArgs{name, args}, "path");
  if (!path) return std::unexpected(path.error());
  if (!manifest::current().shell_open) return std::unexpected(fmt::format("Not allowed to open {}", *path));
  // Must come before the spawn: an accepted address starts with its scheme, so xdg-open cannot
  // read it as an option.
  if (auto ok = check_openable(*path); !ok) return std::unexpected(ok.error());
  // Not waited for: the handler may keep running (a browser started by it).
  auto started = runner.spawn(process::Command{"xdg-open", {*path}, {}}, [](const process::Event&) {});
  if (!started) return std::unexpected(fmt::format("Failed to open {}: {}", *path, started.error()));
  return json::Ordered(nullptr);
}

Reply autostart_enable(std::string_view, const json::Ordered&, AppHandle&, process::Runner&) {
  return commands::done(autostart::enable());
}

Reply autostart_disable(std::string_view, const json::Ordered&, AppHandle&, process::Runner&) {
  return commands::done(autostart::disable());
}

Reply autostart_enabled(std::string_view, const json::Ordered&, AppHandle&, process::Runner&) {
  auto enabled = autostart::is_enabled();
  if (!enabled) return std::unexpected(enabled.error());
  return json::Ordered(*enabled);
}

constexpr ShellCommand kCommands[] = {
    {"shell:app_version", "app", "version", app_version},
    {"shell:open_url", "shell", "open", open_url},
    {"shell:autostart_enable", "autostart", "enable", autostart_enable},
    {"shell:autostart_disable", "autostart", "disable", autostart_disable},
    {"shell:autostart_enabled", "autostart", "is_enabled", autostart_enabled},
};

}  // namespace

// Tests the prefix alone, so an unknown name such as "shell:x" is claimed here and refused later
// by invoke_shell_command.
bool is_shell_command(std::string_view name) { return name.starts_with(kShellCommandPrefix); }

std::expected<void, std::string> check_openable(std::string_view address) {
  auto refuse = [&] {
    return std::unexpected(
        fmt::format("Not allowed to open {}: only http, https and mailto addresses are opened", address));
  };
  auto colon = address.find(':');
  if (colon == std::string_view::npos) return refuse();
  std::string scheme(address.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  bool web = (scheme == "http" || scheme == "https") && address.substr(colon + 1).starts_with("//") &&
             address.size() > colon + 3;
  bool mail = scheme == "mailto" && address.size() > colon + 1;
  if (!web && !mail) return refuse();
  // Bytes are compared unsigned, so UTF-8 bytes from 0x80 up pass.
  if (std::any_of(address.begin(), address.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return refuse();
  }
  return {};
}

Reply invoke_shell_command(std::string_view name, const json::Ordered& args, AppHandle& app, process::Runner& runner) {
  auto entry = std::find_if(std::begin(kCommands), std::end(kCommands),
                            [&](const ShellCommand& c) { return c.name == name; });
  if (entry == std::end(kCommands)) return std::unexpected(fmt::format("Command {} not found", name));
  const auto& m = manifest::current();
  if (!m.access.allows(m.window.label, entry->module, entry->command)) {
    return std::unexpected(
        fmt::format("{}.{} not allowed on window {}", entry->module, entry->command, m.window.label));
  }
  return entry->run(name, args, app, runner);
}

}  // namespace zentor::shell
