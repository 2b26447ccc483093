/*
 * Keeps running traffic totals and the session list in memory and copies them to disk after each
 * change. The constructor loads the stored record once. From then on memory is the authority, and
 * the file is written but not read again. Recording and resetting both change the data under the
 * mutex and then save the whole record.
 */
#include "core/stats.hpp"

#include <limits>

#include "utils/log.hpp"

namespace zentor::core {
namespace {

constexpr const char* kTarget = "zentor_lib::core::stats";

// Compares b with the room left above a, because the unsigned sum itself would wrap. With a at the
// maximum minus 5 and b = 9, 9 > 5 gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  if (b > std::numeric_limits<std::uint64_t>::max() - a) return std::numeric_limits<std::uint64_t>::max();
  return a + b;
}

}  // namespace

StatsManager::StatsManager(const host::Host& app) : app_(app) {
  auto dir = config::ensure_data_dir(app);
  if (!dir) {
    log::error(kTarget, "Failed to ensure data dir for stats: {}", dir.error());
    return;
  }
  // An unreadable file has been logged by the store; start empty.
  if (auto loaded = config::read_json<StatsData>(*dir / kStatsFileName)) data_ = std::move(*loaded);
  log::info(kTarget, "Loaded stats: {} up, {} down, {} sessions", data_.total_upload, data_.total_download,
            data_.sessions.size());
}

std::expected<void, std::string> StatsManager::record_session(std::string started_at, std::string ended_at,
                                                              std::uint64_t upload, std::uint64_t download,
                                                              std::string server_name) {
  std::lock_guard lock(mutex_);
  data_.total_upload = saturating_add(data_.total_upload, upload);
  data_.total_download = saturating_add(data_.total_download, download);
  data_.sessions.push_back({std::move(started_at), std::move(ended_at), upload, download, std::move(server_name)});
  // Saved under the mutex so two saves never overlap and the last state wins.
  return save_to_file(data_);
}

StatsData StatsManager::get_stats() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::expected<void, std::string> StatsManager::reset_stats() {
  std::lock_guard lock(mutex_);
  data_ = StatsData{};
  return save_to_file(data_);
}

// Takes no lock itself: callers already hold mutex_, and locking it again here would be undefined
// behaviour for a std::mutex.
std::expected<void, std::string> StatsManager::save_to_file(const StatsData& data) {
  auto dir = config::ensure_data_dir(app_);
  if (!dir) return std::unexpected(dir.error());
  return config::write_json(*dir / kStatsFileName, data);
}

}  // namespace zentor::core
