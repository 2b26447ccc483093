#include "core/logs.hpp"

#include <array>

namespace zentor::core {
namespace {

using json::Ordered;

LogEntry read_entry(const Ordered& value) {
  json::as_object(value, "LogEntry");
  LogEntry e;
  std::array<bool, 3> seen{};
  for (const auto& [key, v] : value.items()) {
    if (key == "timestamp") {
      e.timestamp = json::as_string(v), seen[0] = true;
    } else if (key == "level") {
      e.level = json::as_string(v), seen[1] = true;
    } else if (key == "message") {
      e.message = json::as_string(v), seen[2] = true;
    }
  }
  static constexpr const char* kKeys[] = {"timestamp", "level", "message"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) json::missing_field(kKeys[i]);
  }
  return e;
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

std::vector<LogEntry> read_log_entries(const Ordered& value) {
  const auto& list = json::as_array(value);
  std::vector<LogEntry> out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(read_entry(item));
  return out;
}

std::expected<std::vector<LogEntry>, std::string> log_entries_from_json(const Ordered& value) {
  return json::read_value<std::vector<LogEntry>>(value, read_log_entries);
}

}  // namespace zentor::core
