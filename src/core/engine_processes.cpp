/*
 * Looks through /proc for processes that run a given configuration file and signals those that
 * nobody owns. A process qualifies by its command line and real user id, both read afresh on every
 * question, so a later answer can differ from an earlier one. The clean-up lists the matches once,
 * sends SIGTERM to those the caller disowns, polls until they are gone or the grace is over, then
 * sends SIGKILL to what still matches. The parsers of `lsof` and `ss` output share the strict
 * number reading but touch no process.
 */
#include "core/engine_processes.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <ranges>

#include <fmt/format.h>

#include "utils/clock.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace zentor::core {
namespace {

using namespace std::chrono_literals;
// The records of the clean-up belong with the supervisor's.
constexpr std::string_view kTarget = "zentor_lib::core::sidecar";
// The wait between two looks at /proc: with a grace of 3000 ms, at most about 60 rounds before
// SIGKILL.
constexpr auto kOrphanCheckPause = 50ms;

// A decimal u32: digits only, one optional leading "+".
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  // from_chars accepts no "+", so it is dropped first. A lone "+" leaves nothing and is refused;
  // "++5" fails in the digit loop.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  // Digits alone can still overflow: "4294967296" is out of range and gives no value instead of a
  // wrapped one.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at "\n" and drops one "\r" before it. A final newline adds no empty line, so "1\r\n2\n"
// gives "1" and "2"; a blank line in between stays as an empty string.
std::vector<std::string> output_lines(std::string_view bytes) {
  std::string text = utf8::lossy(bytes);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// The process's real user id from /proc/PID/status.
std::optional<std::uint32_t> real_uid_of(const std::string& proc_dir) {
  auto status = read_whole_file((proc_dir + "/status").c_str());
  if (!status) return std::nullopt;
  std::string_view rest(*status);
  for (auto line : std::views::split(rest, '\n')) {
    std::string_view text(line.begin(), line.end());
    if (!text.starts_with("Uid:")) continue;
    text = process::trim(text.substr(4));
    // The line lists the real, effective, saved and file-system ids in that order, so
    // "1000\t0\t0\t0" gives 1000.
    return parse_pid(text.substr(0, text.find_first_of(" \t")));
  }
  return std::nullopt;
}

// The process's argument list from /proc/PID/cmdline (NUL-separated). Readable
// for an engine started with file capabilities too, unlike its executable link.
std::vector<std::string> command_line_of(const std::string& proc_dir) {
  std::vector<std::string> args;
  auto cmdline = read_whole_file((proc_dir + "/cmdline").c_str());
  // A kernel thread or a zombie has an empty command line. It yields no arguments, so an engine
  // that has ended but is not yet reaped no longer counts as running.
  if (!cmdline || cmdline->empty()) return args;
  // The last argument ends in a NUL too. Left in place, it would make the split add an empty
  // argument and upset the counts in runs_engine_config.
  if (cmdline->back() == '\0') cmdline->pop_back();
  for (auto arg : std::views::split(*cmdline, '\0')) args.emplace_back(arg.begin(), arg.end());
  return args;
}

}  // namespace

bool runs_engine_config(std::uint32_t pid, const std::filesystem::path& config,
                        const std::optional<std::filesystem::path>& program) {
  std::string dir = fmt::format("/proc/{}", pid);
  // The command line first: it rules out nearly every process with one read.
  auto args = command_line_of(dir);
  // The program runs its engines with "--disable-color" after the file.
  if (args.size() == 5 && args[4] == "--disable-color") args.pop_back();
  if (args.size() != 4 || args[1] != "run" || args[2] != "-c") return false;
  // Paths are compared as text after normalising: "/a/./b.json" equals "/a/b.json", but a symbolic
  // link or a relative path to the same file does not match.
  if (std::filesystem::path(args[3]).lexically_normal() != config.lexically_normal()) return false;
  if (program && std::filesystem::path(args[0]).lexically_normal() != program->lexically_normal()) return false;
  auto uid = real_uid_of(dir);
  // A process that ended after its command line was read has no status left, which counts as no
  // match.
  return uid && *uid == ::getuid();
}

std::vector<std::uint32_t> engines_running_config(const std::filesystem::path& config,
                                                  const std::optional<std::filesystem::path>& program) {
  std::vector<std::uint32_t> pids;
  std::error_code ec;
  // Opening and stepping report through `ec` instead of throwing; a failure ends the walk with the
  // ids found so far. Entries such as "self" or "meminfo" fail parse_pid.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto pid = parse_pid(it->path().filename().string());
    if (pid && runs_engine_config(*pid, config, program)) pids.push_back(*pid);
  }
  std::ranges::sort(pids);
  return pids;
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  auto status = read_whole_file(fmt::format("/proc/{}/status", pid).c_str());
  if (!status) return std::nullopt;
  for (auto line : std::views::split(std::string_view(*status), '\n')) {
    std::string_view text(line.begin(), line.end());
    // The value follows a tab that parse_pid would refuse, hence the trim: "PPid:\t812" gives 812.
    if (text.starts_with("PPid:")) return parse_pid(process::trim(text.substr(5)));
  }
  return std::nullopt;
}

std::vector<std::uint32_t> end_orphan_engines(const std::filesystem::path& config,
                                              const std::function<bool(std::uint32_t pid)>& owned, Clock& clock) {
  std::vector<std::uint32_t> ended;
  // No program is passed, so an engine started from any path counts as long as it runs this file.
  for (auto pid : engines_running_config(config)) {
    if (owned(pid)) continue;
    log::warn(kTarget, "Ending an engine of this data folder left by an earlier run (pid: {})", pid);
    (void)::kill(static_cast<pid_t>(pid), SIGTERM);
    ended.push_back(pid);
  }
  if (ended.empty()) return ended;
  // Not our children: their end shows as the engine no longer running the file.
  auto alive = [&] {
    return std::ranges::any_of(ended, [&](std::uint32_t pid) { return runs_engine_config(pid, config); });
  };
  auto deadline = clock.now() + kEngineStopGrace;
  while (alive() && clock.now() < deadline) clock.sleep_for(kOrphanCheckPause);
  for (auto pid : ended) {
    // Asked again right before the signal, since during the wait the process may have ended and
    // its id gone to another one.
    if (!runs_engine_config(pid, config)) continue;
    log::warn(kTarget, "sing-box (pid: {}) did not terminate, sending SIGKILL", pid);
    (void)::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  return ended;
}

std::vector<std::uint32_t> pids_from_lsof(std::string_view output) {
  std::vector<std::uint32_t> pids;
  for (const auto& line : output_lines(output)) {
    if (auto pid = parse_pid(process::trim(line))) pids.push_back(*pid);
  }
  return pids;
}

// A line with `pid=812,fd=7` gives 812. Only the first "pid=" of a line is read, and an id found
// on several lines is returned once for each.
std::vector<std::uint32_t> pids_from_ss(std::string_view output) {
  std::vector<std::uint32_t> pids;
  for (const auto& line : output_lines(output)) {
    auto at = line.find("pid=");
    if (at == std::string::npos) continue;
    auto from = at + 4;
    auto comma = line.find(',', from);
    if (comma == std::string::npos) continue;
    if (auto pid = parse_pid(std::string_view(line).substr(from, comma - from))) pids.push_back(*pid);
  }
  return pids;
}

}  // namespace zentor::core
