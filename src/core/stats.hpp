// Cumulative statistics: total bytes up and down while connected, and one
// record per finished connection, kept in memory by the one `StatsManager` and
// mirrored to "stats.json" after every change.
//
// The manager's one mutex serialises every call and is held while the file is
// rewritten, so two saves never overlap and the file ends with the latest
// state. Every save asks for the data folder anew (a removed folder is made
// again). All members may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "config/storage.hpp"
#include "host/host.hpp"
#include "utils/json.hpp"

namespace zentor::core {

inline constexpr const char* kStatsFileName = "stats.json";

struct SessionStats {
  std::string started_at;  // RFC 3339 UTC, as the caller gives it
  std::string ended_at;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::string server_name;

  bool operator==(const SessionStats&) const = default;
};

// The document of "stats.json" and, as it stands, the reply of
// `get_cumulative_stats`. The totals are kept, never recomputed from the list.
struct StatsData {
  std::uint64_t total_upload = 0;
  std::uint64_t total_download = 0;
  std::vector<SessionStats> sessions;  // oldest first, never trimmed

  bool operator==(const StatsData&) const = default;
};

json::Ordered to_json(const SessionStats& session);
json::Ordered to_json(const StatsData& data);
// Every key required; unknown keys skipped; numbers non-negative and within 64 bits.
std::expected<StatsData, std::string> stats_data_from_json(const json::Ordered& value);
StatsData read_stats_data(const json::Ordered& value);  // throws json::ReadError

class StatsManager {
 public:
  // Reads "stats.json" (missing, unparsable or unreadable: empty statistics)
  // and logs "Loaded stats: ..."; without a data folder it logs the error and
  // starts empty without reading. Never fails.
  explicit StatsManager(const host::Host& app);
  StatsManager(const StatsManager&) = delete;
  StatsManager& operator=(const StatsManager&) = delete;

  // Appends the session, adds its bytes to the totals (saturating at the 64-bit
  // maximum) and saves. The session stays in memory when the save fails; the
  // save's error text is returned.
  std::expected<void, std::string> record_session(std::string started_at, std::string ended_at, std::uint64_t upload,
                                                  std::uint64_t download, std::string server_name);
  StatsData get_stats() const;
  // Empties memory (also when the save fails) and saves the empty record.
  std::expected<void, std::string> reset_stats();

 private:
  std::expected<void, std::string> save_to_file(const StatsData& data);

  const host::Host& app_;
  mutable std::mutex mutex_;
  StatsData data_;
};

}  // namespace zentor::core

template <>
struct zentor::config::StoreRecord<zentor::core::StatsData> {
  static constexpr std::string_view type_name = "zentor_lib::core::stats::StatsData";
  static core::StatsData default_value() { return {}; }
  static core::StatsData read(const json::Ordered& doc) { return core::read_stats_data(doc); }
  static json::Ordered write(const core::StatsData& value) { return core::to_json(value); }
};
