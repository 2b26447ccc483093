// The engine's standard-error lines.
//
// Once a configuration is loaded every line reads
//   "+0000 2026-12-17 06:10:22 WARN [12 3ms] outbound/vless[proxy-out]: text"
// (time stamp only when the configuration asks for it, the bracket only for lines
// about one connection). Failures that end the process read "FATAL[0003] text"
// (seconds since the start), as before a configuration exists. Like the real
// engine, the level word is wrapped in colour codes even on a pipe, unless the
// command line has "--disable-color" or the environment sets NO_COLOR.
//
// Messages never carry secret values of the configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

enum class Level { Trace, Debug, Info, Warn, Error, Fatal, Panic };

// "trace" ... "panic"; "warning" is taken as "warn".
bool parse_level(std::string_view text, Level& out);

class Logger {
 public:
  void set_colour(bool colour);
  void configure(Level min, bool timestamp, bool colour);
  bool enabled(Level level) const;
  // One line: the level, then the text ("tag: message").
  void log(Level level, std::string_view text);
  // A line about connection `id`, begun at `start_ms` (a steady-clock millisecond).
  void log_conn(Level level, uint64_t id, int64_t start_ms, std::string_view text);
  // Writes "FATAL[nnnn] text" and ends the process with status 1.
  [[noreturn]] void fatal(std::string_view text);
  // Writes raw text as it is (test hook only).
  void raw(std::string_view text);
};

Logger& logger();
int64_t steady_ms();

}  // namespace engine
