// Diagnostic logging: one small facility for the whole native side.
//
// A record is one line: UTC time with microseconds and "Z", the level right-aligned
// in five characters, the target (the writing module's path under "zentor_lib"),
// ": " and the message. Records pass a filter (level names and per-target
// directives, as in "info" or "warn,zentor_lib::core=debug") and go to one sink.
// The sink is process-wide and swappable, so tests can read records back.
// Every function here is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zentor::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE": the five-character column of a line.
std::string_view level_column(Level level);

// A parsed filter. Directives are comma separated; each is a level name
// ("error", "warn", "info", "debug", "trace", "off"; any case) setting the
// default, or "target=level" / "target" (meaning trace) for a target and every
// target below it ("a::b" covers "a::b" and "a::b::c"). The longest matching
// target wins.
class Filter {
 public:
  // Returns nullopt when the text does not parse (unknown level, empty target).
  static std::optional<Filter> parse(std::string_view spec);
  static Filter info();
  bool enabled(Level level, std::string_view target) const;

 private:
  Level default_ = Level::Info;
  std::vector<std::pair<std::string, Level>> directives_;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::chrono::system_clock::time_point time;
};

// The line of a record, newline included. With colour, the level is wrapped in
// ANSI colour codes (standard output only; the file never carries them).
std::string format_line(const Record& record, bool colour);

using Sink = std::function<void(const Record&)>;

// Installs the filter and the sink for the whole process, replacing earlier ones.
void install(Filter filter, Sink sink);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Debug, target, format, std::forward<Args>(args)...);
}

// The name of the environment variable that carries the filter.
inline constexpr const char* kFilterVariable = "ZENTOR_LOG";
inline constexpr const char* kLogFileName = "zentor-diag.log";
inline constexpr const char* kOldLogFileName = "zentor-diag.log.old";
inline constexpr std::uintmax_t kRotateAboveBytes = 5'242'880;

struct InitOutcome {
  bool to_file = false;
  std::filesystem::path file;  // set when to_file
};

// Start-up logging: the filter from ZENTOR_LOG (else "info"); when the data
// folder can be resolved from the environment, the folder is created, a log
// file larger than kRotateAboveBytes is moved to kOldLogFileName, and records
// are appended to kLogFileName (one write per record under a mutex, no colour).
// Otherwise records go to standard output under a fixed "info" filter, coloured
// unless NO_COLOR is set to a non-empty value.
InitOutcome init_from_environment();

// A fatal error of the program: writes the message and a newline to standard
// error and ends the process with status 101 at once (no destructors run).
[[noreturn]] void fatal(std::string_view message);

// Test helper: while alive, every record (all levels, all targets) is kept in
// memory instead of going to the earlier sink, which is restored afterwards.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // True when some record's message contains the text.
  bool contains(std::string_view text) const;
  // Every record formatted as in the log file, concatenated.
  std::string text() const;
  void clear();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace zentor::log
