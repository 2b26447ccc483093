/*
 * Formats engine messages and writes them to standard error, one guarded write per line. log and
 * log_conn drop messages below the minimum level and put the result of prefix in front of the
 * rest. fatal skips that filter, builds its own shorter line and ends the process, while raw
 * passes text straight through. The level, time stamp and colour settings are process-wide
 * atomics, not Logger members, so configure may run while other threads log.
 */
#include "log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "utils/fd.hpp"

namespace engine {
namespace {

std::mutex write_mutex;
std::atomic<int> min_level{static_cast<int>(Level::Info)};
std::atomic<bool> with_timestamp{true};
std::atomic<bool> with_colour{true};
// Steady clock, so the seconds printed by fatal don't jump when the wall clock is set.
const auto process_start = std::chrono::steady_clock::now();

std::string_view word(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Fatal: return "FATAL";
    case Level::Panic: return "PANIC";
  }
  return "INFO";
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Trace:
    case Level::Debug: return "\x1b[37m";
    case Level::Info: return "\x1b[36m";
    case Level::Warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

void write_line(std::string_view line) {
  std::lock_guard lock(write_mutex);
  (void)zentor::write_all(STDERR_FILENO, line);
}

std::string prefix(Level level) {
  std::string out;
  if (with_timestamp) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[64];
    // The result takes 26 characters with a four-digit year and a zone such as +0000, well within
    // the buffer.
    std::strftime(buf, sizeof buf, "%z %Y-%m-%d %H:%M:%S ", &tm);
    out += buf;
  }
  if (with_colour) {
    out += colour_of(level);
    out += word(level);
    out += "\x1b[0m";
  } else {
    out += word(level);
  }
  return out;
}

}  // namespace

// Matching is exact and case-sensitive; on false, out keeps its old value.
bool parse_level(std::string_view text, Level& out) {
  if (text == "trace")
    out = Level::Trace;
  else if (text == "debug")
    out = Level::Debug;
  else if (text == "info")
    out = Level::Info;
  else if (text == "warn" || text == "warning")
    out = Level::Warn;
  else if (text == "error")
    out = Level::Error;
  else if (text == "fatal")
    out = Level::Fatal;
  else if (text == "panic")
    out = Level::Panic;
  else
    return false;
  return true;
}

// Only differences between two results mean anything; log_conn needs a start_ms taken from this
// same clock.
int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Logger::set_colour(bool colour) { with_colour = colour; }

void Logger::configure(Level min, bool timestamp, bool colour) {
  min_level = static_cast<int>(min);
  with_timestamp = timestamp;
  with_colour = colour;
}

// Relies on the declaration order of Level: with Warn (3) as minimum, Info (2) is dropped and
// Error (4) passes.
bool Logger::enabled(Level level) const { return static_cast<int>(level) >= min_level.load(); }

void Logger::log(Level level, std::string_view text) {
  if (!enabled(level)) return;
  write_line(fmt::format("{} {}\n", prefix(level), text));
}

void Logger::log_conn(Level level, uint64_t id, int64_t start_ms, std::string_view text) {
  if (!enabled(level)) return;
  write_line(fmt::format("{} [{} {}ms] {}\n", prefix(level), id, steady_ms() - start_ms, text));
}

void Logger::fatal(std::string_view text) {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - process_start).count();
  if (with_colour) {
    // The width is a minimum: 3 seconds print as 0003, 12345 seconds as 12345.
    write_line(fmt::format("{}FATAL\x1b[0m[{:04}] {}\n", colour_of(Level::Fatal), secs, text));
  } else {
    write_line(fmt::format("FATAL[{:04}] {}\n", secs, text));
  }
  std::exit(1);
}

// No level check and no added newline; the caller ends the line itself.
void Logger::raw(std::string_view text) { write_line(text); }

Logger& logger() {
  static Logger instance;
  return instance;
}

}  // namespace engine
