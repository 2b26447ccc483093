#include "core/logs.hpp"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "utils/log.hpp"
#include "utils/time.hpp"

namespace zentor::core {
namespace {

constexpr const char* kTarget = "zentor_lib::core::logs";

// Full, locale-independent Unicode upper-casing ("ß" becomes "SS").
std::string upper(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

LogManager::LogManager(const host::Host& app) : app_(app) {
  auto dir = config::ensure_data_dir(app);
  if (!dir) {
    log::error(kTarget, "Failed to ensure data dir for logs: {}", dir.error());
    return;
  }
  // An unreadable file has been logged by the store; start empty. A list
  // longer than the cap is kept whole until the next entry.
  if (auto loaded = config::read_json<std::vector<LogEntry>>(*dir / kLogsFileName)) entries_ = std::move(*loaded);
  log::info(kTarget, "Loaded {} log entries", entries_.size());
}

void LogManager::add_entry(std::string level, std::string message) {
  LogEntry entry{time::now_rfc3339(), std::move(level), std::move(message)};
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  if (entries_.size() > kMaxLogEntries) {
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(kMaxLogEntries));
  }
  // Saved under the mutex so two saves never overlap and the last list wins.
  if (auto saved = save_to_file(entries_); !saved) log::error(kTarget, "Failed to save logs: {}", saved.error());
}

std::vector<LogEntry> LogManager::get_logs() const {
  std::lock_guard lock(mutex_);
  return {entries_.rbegin(), entries_.rend()};
}

std::expected<void, std::string> LogManager::clear_logs() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  return save_to_file(entries_);
}

std::string LogManager::export_logs() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    if (i > 0) out += '\n';
    out += "[" + e.timestamp + "] [" + upper(e.level) + "] " + e.message;
  }
  return out;
}

std::expected<void, std::string> LogManager::save_to_file(const std::vector<LogEntry>& entries) {
  auto dir = config::ensure_data_dir(app_);
  if (!dir) return std::unexpected(dir.error());
  return config::write_json(*dir / kLogsFileName, entries);
}

}  // namespace zentor::core
