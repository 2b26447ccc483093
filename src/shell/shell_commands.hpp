// The shell's own commands: what the front end asks of the window shell rather
// than of the native side. They travel through the bridge's invoke under names
// beginning with "shell:" and never reach the router. The desktop window
// answers them through this table, each allowed only when the manifest's access
// list grants its permission to the window "main". zentor-headless --serve has
// no desktop to act on: it answers "shell:app_version" and refuses the others
// (headless_shell_command, shell/serve.hpp).
//
//   "shell:app_version"        {}       -> "0.2.0"                        (app: version)
//   "shell:open_url"           {path}   -> null; opens an http, https or  (shell: open)
//                                          mailto address with the system's
//                                          default handler (xdg-open)
//   "shell:autostart_enable"   {}       -> null                           (autostart: enable)
//   "shell:autostart_disable"  {}       -> null                           (autostart: disable)
//   "shell:autostart_enabled"  {}       -> true or false                  (autostart: is_enabled)
//
// Other "shell:" names answer "Command {} not found". Arguments are read with
// the router's helpers, so their errors read as the router's.
#pragma once

#include <string_view>

#include "commands/router.hpp"
#include "shell/app_handle.hpp"
#include "utils/process.hpp"

namespace zentor::shell {

inline constexpr std::string_view kShellCommandPrefix = "shell:";

bool is_shell_command(std::string_view name);

// Runs one shell command on the calling thread (none of them waits for long:
// the opened link's handler is not waited for).
// `runner` starts what the command opens (xdg-open).
commands::Reply invoke_shell_command(std::string_view name, const json::Ordered& args, AppHandle& app,
                                     process::Runner& runner);

// Checks an address for "shell:open_url": http, https or mailto (any case),
// without control characters. Fails with "Not allowed to open {}: only http,
// https and mailto addresses are opened".
std::expected<void, std::string> check_openable(std::string_view address);

}  // namespace zentor::shell
