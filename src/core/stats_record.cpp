#include "core/stats.hpp"

#include <array>

namespace zentor::core {
namespace {

using json::Ordered;

SessionStats read_session(const Ordered& value) {
  json::as_object(value, "SessionStats");
  SessionStats s;
  std::array<bool, 5> seen{};
  for (const auto& [key, v] : value.items()) {
    if (key == "started_at") {
      s.started_at = json::as_string(v), seen[0] = true;
    } else if (key == "ended_at") {
      s.ended_at = json::as_string(v), seen[1] = true;
    } else if (key == "upload") {
      s.upload = json::as_uint<std::uint64_t>(v, "u64"), seen[2] = true;
    } else if (key == "download") {
      s.download = json::as_uint<std::uint64_t>(v, "u64"), seen[3] = true;
    } else if (key == "server_name") {
      s.server_name = json::as_string(v), seen[4] = true;
    }
  }
  static constexpr const char* kKeys[] = {"started_at", "ended_at", "upload", "download", "server_name"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) json::missing_field(kKeys[i]);
  }
  return s;
}

}  // namespace

Ordered to_json(const SessionStats& s) {
  Ordered o = Ordered::object();
  o["started_at"] = s.started_at;
  o["ended_at"] = s.ended_at;
  o["upload"] = s.upload;
  o["download"] = s.download;
  o["server_name"] = s.server_name;
  return o;
}

Ordered to_json(const StatsData& d) {
  Ordered o = Ordered::object();
  o["total_upload"] = d.total_upload;
  o["total_download"] = d.total_download;
  Ordered list = Ordered::array();
  for (const auto& s : d.sessions) list.push_back(to_json(s));
  o["sessions"] = std::move(list);
  return o;
}

StatsData read_stats_data(const Ordered& value) {
  json::as_object(value, "StatsData");
  StatsData d;
  std::array<bool, 3> seen{};
  for (const auto& [key, v] : value.items()) {
    if (key == "total_upload") {
      d.total_upload = json::as_uint<std::uint64_t>(v, "u64"), seen[0] = true;
    } else if (key == "total_download") {
      d.total_download = json::as_uint<std::uint64_t>(v, "u64"), seen[1] = true;
    } else if (key == "sessions") {
      const auto& list = json::as_array(v);
      d.sessions.reserve(list.size());
      for (const auto& item : list) d.sessions.push_back(read_session(item));
      seen[2] = true;
    }
  }
  static constexpr const char* kKeys[] = {"total_upload", "total_download", "sessions"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) json::missing_field(kKeys[i]);
  }
  return d;
}

std::expected<StatsData, std::string> stats_data_from_json(const Ordered& value) {
  return json::read_value<StatsData>(value, read_stats_data);
}

}  // namespace zentor::core
