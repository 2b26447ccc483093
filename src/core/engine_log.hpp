// The engine's error-output lines: cleaning, levels, the diagnostic records,
// the configuration copy on a fatal error, and the upstream-health hints.
//
// The supervisor hands every complete line of the engine's standard error to
// log_singbox_stderr_line, one call per line, from the engine watcher or the
// TUN engine's error reader. Records go to the diagnostic log under the
// supervisor's target "zentor_lib::core::sidecar", never to the activity log.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.hpp"
#include "utils/process.hpp"

namespace zentor::core {

// Removes terminal control sequences and their text forms:
// - ESC "[" ... through the first ASCII letter; ESC before anything else: the
//   ESC alone;
// - backslash "x" and the next two characters, after which the text is read as
//   if it followed an ESC (so "\x1b[31m" disappears whole);
// - backslash "[" ... through the first ASCII letter;
// - any other backslash (also one at the end) alone.
// A sequence cut off by the end of the line ends there. Characters are UTF-8
// code points; everything else is copied unchanged.
std::string strip_control_sequences(std::string_view line);

// The engine's command line: program, the subcommand's arguments, then the
// global "--disable-color" (the engine colours its level words even on a pipe).
process::Command engine_command(std::string program, std::vector<std::string> args);

// The text of a failed "check": "sing-box config validation failed!\nstdout:
// {out}\nstderr: {err}", both trimmed, lossy UTF-8, control sequences removed.
std::string check_failure_text(const process::Output& out);

// What the user is told of a failed "check": check_failure_text, except that
// a check that crashed (go_crash_line finds a crash in its standard error or
// output) is told in one line, "sing-box config validation failed! {crash
// line}"; the whole output belongs in the diagnostic log only.
std::string check_failure_reply(const process::Output& out);

// Why the engine did not pass a configuration file: `ran` false when the check
// could not be run at all (`text` is the runner's error); otherwise the engine
// refused it, `text` is check_failure_text (for the diagnostic log) and `reply`
// check_failure_reply (for the user).
struct EngineCheckFailure {
  bool ran = false;
  std::string text;
  std::string reply;
};

// The engine's own verdict on a configuration file: "ENGINE check -c CONFIG".
// Whether a check that could not be run counts as passed is the caller's choice.
std::expected<void, EngineCheckFailure> check_engine_config(const std::filesystem::path& engine,
                                                            const std::string& config, process::Runner& runner);

// The first line of a Go crash in the engine's output: a line beginning with
// "panic:" or "fatal error:" that a "goroutine " trace line follows. None when
// the text holds no such crash.
std::optional<std::string> go_crash_line(std::string_view text);

enum class EngineLineLevel { Fatal, Error, Warn, Other };

// The level of a cleaned, trimmed line. The line's level word is the first
// blank-separated word after a leading time stamp (words made of digits and
// "+-:./TZ"), cut at a "[" as in "FATAL[0000]" or "WARN[0000]"; FATAL, ERROR
// or WARN there (any case) gives that level. FATAL is read only there;
// otherwise " ERROR " anywhere (ASCII case ignored) gives Error, then " WARN "
// gives Warn; anything else is Other.
EngineLineLevel engine_line_level(std::string_view line);

// Classifies one line. After cleaning and trimming (an empty line does
// nothing): FATAL lines are logged at ERROR as "[sing-box FATAL] {line}" and
// copy "sing-box-config.json" of the data folder to
// "sing-box-config-FATAL-{UTC %Y%m%dT%H%M%S}.json" (mode 0600; a failure is
// the WARN record "[sing-box FATAL] config copy failed: {}"); ERROR lines are
// logged at ERROR and WARN lines at WARN as "[sing-box stderr] {line}"; other
// lines are not logged. Whatever the level, a line with
// "connection: open connection" and one of "i/o timeout", "context deadline
// exceeded", "connection refused" is a failure hint for the upstream monitor;
// otherwise a line with "outbound/vless[" and "outbound connection to " and
// without "ERROR" is a success hint. Never fails.
void log_singbox_stderr_line(std::string_view line, host::Host& app);

}  // namespace zentor::core
