/*
 * Converts activity-log entries to JSON and back, one object per entry in an array that keeps the
 * list's order. Reading has a throwing form and one that returns the error as text, built on the
 * first.
 */
#include "core/logs.hpp"

#include <array>

namespace zentor::core {
namespace {

using json::Ordered;

// Each row ties a key to its member. The keys must match those written by to_json, or saved logs
// would no longer load.
LogEntry read_entry(const Ordered& value) {
  static constexpr auto kFields = std::to_array<json::Field<LogEntry>>({
      {"timestamp", true, json::set_text<&LogEntry::timestamp>},
      {"level", true, json::set_text<&LogEntry::level>},
      {"message", true, json::set_text<&LogEntry::message>},
  });
  return json::read_struct(value, "LogEntry", kFields);
}

}  // namespace

Ordered to_json(const LogEntry& e) {
  Ordered o = Ordered::object();
  o["timestamp"] = e.timestamp;
  o["level"] = e.level;
  o["message"] = e.message;
  return o;
}

Ordered to_json(const std::vector<LogEntry>& entries) {
  Ordered list = Ordered::array();
  for (const auto& e : entries) list.push_back(to_json(e));
  return list;
}

std::vector<LogEntry> read_log_entries(const Ordered& value) { return json::read_list<read_entry>(value); }

std::expected<std::vector<LogEntry>, std::string> log_entries_from_json(const Ordered& value) {
  return json::read_value<std::vector<LogEntry>>(value, read_log_entries);
}

}  // namespace zentor::core
