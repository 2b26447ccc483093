/*
 * Turns the constants of the build into a record, a JSON reply and a log line, and makes a memory
 * report in the same way. For each reply a getter fills a plain struct, to_json writes it key by
 * key, and the command joins the two. Nothing is kept between calls and the call's arguments are
 * not read.
 */
#include "commands/build_info.hpp"

#include "build_constants.hpp"

namespace zentor::commands {

BuildInfo get_build_info() {
  return BuildInfo{build::kVersion, build::kBranch, build::kCommit, build::kDirty,
                   build::kBuilt,   build::kOs,     build::kArch};
}

json::Ordered to_json(const BuildInfo& info) {
  // Ordered JSON keeps insertion order, so the order of these assignments is the key order of the
  // reply.
  json::Ordered j = json::Ordered::object();
  j["version"] = info.version;
  j["branch"] = info.branch;
  j["commit"] = info.commit;
  j["dirty"] = info.dirty;
  j["built"] = info.built;
  j["os"] = info.os;
  j["arch"] = info.arch;
  return j;
}

std::string build_record_message() {
  auto info = get_build_info();
  return fmt::format("[build] zentor v{} [{}] | branch={} | commit={} ({}) | built={} | target={}-{}", info.version,
                     build::kProfile, info.branch, info.commit, info.dirty, info.built, info.os, info.arch);
}

std::string human_size_kb(std::uint64_t kb) {
  if (kb < 1024) return fmt::format("{} KB", kb);
  // Example: 1536 KB is past the first limit and gives 1536 / 1024 = "1.5 MB"; 1572864 KB gives
  // "1.5 GB".
  if (kb < 1024 * 1024) return fmt::format("{:.1f} MB", static_cast<double>(kb) / 1024.0);
  return fmt::format("{:.1f} GB", static_cast<double>(kb) / (1024.0 * 1024.0));
}

MemoryStats get_memory_stats() {
  MemoryStats stats;
  stats.rss_human = human_size_kb(stats.rss_kb);
  stats.vm_human = human_size_kb(stats.vm_kb);
  return stats;
}

json::Ordered to_json(const MemoryStats& stats) {
  json::Ordered j = json::Ordered::object();
  j["rss_kb"] = stats.rss_kb;
  j["vm_kb"] = stats.vm_kb;
  j["rss_human"] = stats.rss_human;
  j["vm_human"] = stats.vm_human;
  return j;
}

Reply get_build_info_command(const Call&) { return to_json(get_build_info()); }
Reply get_memory_stats_command(const Call&) { return to_json(get_memory_stats()); }

}  // namespace zentor::commands
