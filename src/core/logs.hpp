// The activity log: the short, user-facing history of connects, disconnects,
// switches and reloads, kept in memory by the one `LogManager` and mirrored to
// "logs.json" (a bare array, oldest first) after every change.
//
// The manager's one mutex serialises every call and is held while the file is
// rewritten. A list loaded at start-up is kept whole even above the cap; the
// next `add_entry` trims it to the newest 10,000. All members may be called
// from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "config/storage.hpp"
#include "host/host.hpp"
#include "utils/json.hpp"

namespace zentor::core {

inline constexpr const char* kLogsFileName = "logs.json";

struct LogEntry {
  std::string timestamp;  // RFC 3339 UTC when added (utils/time.hpp)
  std::string level;      // "info" or "error" by the callers; not checked
  std::string message;

  bool operator==(const LogEntry&) const = default;
};

inline constexpr std::size_t kMaxLogEntries = 10'000;

json::Ordered to_json(const LogEntry& entry);
json::Ordered to_json(const std::vector<LogEntry>& entries);
// The three keys required; others skipped.
std::expected<std::vector<LogEntry>, std::string> log_entries_from_json(const json::Ordered& value);
std::vector<LogEntry> read_log_entries(const json::Ordered& value);  // throws json::ReadError

class LogManager {
 public:
  // Reads "logs.json" (missing, unparsable or unreadable: empty) and logs
  // "Loaded {} log entries"; without a data folder it logs the error and starts
  // empty without reading. Never fails.
  explicit LogManager(const host::Host& app);
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // Appends an entry stamped with the current time (the process clock), trims
  // to the newest kMaxLogEntries and saves; a failed save is only logged.
  void add_entry(std::string level, std::string message);
  // Every entry, newest first.
  std::vector<LogEntry> get_logs() const;
  // Empties memory (also when the save fails) and saves "[]".
  std::expected<void, std::string> clear_logs();
  // "[{timestamp}] [{LEVEL}] {message}" per entry, oldest first, joined by "\n"
  // with no final newline; the level fully upper-cased (Unicode).
  std::string export_logs() const;

 private:
  std::expected<void, std::string> save_to_file(const std::vector<LogEntry>& entries);

  const host::Host& app_;
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

}  // namespace zentor::core

template <>
struct zentor::config::StoreRecord<std::vector<zentor::core::LogEntry>> {
  static constexpr std::string_view type_name = "alloc::vec::Vec<zentor_lib::core::logs::LogEntry>";
  static std::vector<core::LogEntry> default_value() { return {}; }
  static std::vector<core::LogEntry> read(const json::Ordered& doc) { return core::read_log_entries(doc); }
  static json::Ordered write(const std::vector<core::LogEntry>& value) { return core::to_json(value); }
};
