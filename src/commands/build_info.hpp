// Build information and the memory report.
#pragma once

#include <cstdint>
#include <string>

#include "commands/router.hpp"

namespace zentor::commands {

// The constants fixed when the program was built; all texts. `dirty` is "dirty"
// when the source tree had uncommitted changes, else "clean".
struct BuildInfo {
  std::string version;
  std::string branch;
  std::string commit;
  std::string dirty;
  std::string built;  // RFC 3339 UTC, whole seconds, "Z"
  std::string os;
  std::string arch;
  bool operator==(const BuildInfo&) const = default;
};

BuildInfo get_build_info();
json::Ordered to_json(const BuildInfo& info);

// The start-up record's message: "[build] zentor v0.2.0 [PROD] | branch=... | ...".
std::string build_record_message();

struct MemoryStats {
  std::uint64_t rss_kb = 0;
  std::uint64_t vm_kb = 0;
  std::string rss_human;
  std::string vm_human;
};

// Sizes are not measured on this system: both are 0 ("0 KB").
MemoryStats get_memory_stats();
json::Ordered to_json(const MemoryStats& stats);
// "1023 KB", "1.0 MB", "1.0 GB": below 1,024 KB whole KB, then MB, from
// 1,048,576 KB GB, with one decimal.
std::string human_size_kb(std::uint64_t kb);

Reply get_build_info_command(const Call& call);
Reply get_memory_stats_command(const Call& call);

}  // namespace zentor::commands
