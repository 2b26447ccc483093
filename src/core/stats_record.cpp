/*
 * Converts the statistics record to and from its JSON form. Reading is driven by field tables that
 * pair a key and a required flag with a setter, and the outer table hands each list element to the
 * session reader. The writers spell out the same keys by hand, so a key changed on one side must
 * change on the other or saved files stop loading.
 */
#include "core/stats.hpp"

#include <array>

namespace zentor::core {
namespace {

using json::Ordered;

SessionStats read_session(const Ordered& value) {
  static constexpr auto kFields = std::to_array<json::Field<SessionStats>>({
      {"started_at", true, json::set_text<&SessionStats::started_at>},
      {"ended_at", true, json::set_text<&SessionStats::ended_at>},
      {"upload", true, json::set_uint<&SessionStats::upload>},
      {"download", true, json::set_uint<&SessionStats::download>},
      {"server_name", true, json::set_text<&SessionStats::server_name>},
  });
  return json::read_struct(value, "SessionStats", kFields);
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

// Since all three keys are required, a new required field here would make files saved before it
// unreadable.
StatsData read_stats_data(const Ordered& value) {
  static constexpr auto kFields = std::to_array<json::Field<StatsData>>({
      {"total_upload", true, json::set_uint<&StatsData::total_upload>},
      {"total_download", true, json::set_uint<&StatsData::total_download>},
      {"sessions", true, json::set_list<&StatsData::sessions, read_session>},
  });
  return json::read_struct(value, "StatsData", kFields);
}

// Runs the throwing reader above and hands its failure back as an error text.
std::expected<StatsData, std::string> stats_data_from_json(const Ordered& value) {
  return json::read_value<StatsData>(value, read_stats_data);
}

}  // namespace zentor::core
