// Finding the engines of a data folder among the machine's processes (from
// /proc) and ending those left behind; the process ids in the outputs of
// `lsof` and `ss`.
//
// Log target "zentor_lib::core::sidecar", as for the supervisor these serve.
// Every function may be called from any thread; none keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"

namespace zentor::core {

// How long an engine is given to end on SIGTERM before it gets SIGKILL: by a
// stop of the supervisor and by the start-up clean-up.
inline constexpr std::chrono::milliseconds kEngineStopGrace{3000};

// Whether the process is an engine of this data folder, the only engines the
// program ever ends: it belongs to the current (real) user and its command line
// is "PROGRAM run -c CONFIG" (with or without the "--disable-color" the
// program adds) with exactly this configuration file, and, when
// `program` is given, exactly that PROGRAM. The name of PROGRAM is not looked
// at otherwise: the configuration file is what ties an engine to its folder.
bool runs_engine_config(std::uint32_t pid, const std::filesystem::path& config,
                        const std::optional<std::filesystem::path>& program = std::nullopt);

// Every live process for which runs_engine_config holds, in ascending order.
std::vector<std::uint32_t> engines_running_config(const std::filesystem::path& config,
                                                  const std::optional<std::filesystem::path>& program = std::nullopt);

// The start-up clean-up of engines left behind: every engine of this data
// folder (runs_engine_config with `config`, plain or privileged copy) for which
// `owned` is false gets SIGTERM; those still there after kEngineStopGrace get
// SIGKILL. Returns the process ids it ended, in ascending order. Blocks up to
// the grace and half a second more, measured and slept on `clock`.
std::vector<std::uint32_t> end_orphan_engines(const std::filesystem::path& config,
                                              const std::function<bool(std::uint32_t pid)>& owned, Clock& clock);

// The parent process id of a process, from /proc; none when it is gone.
std::optional<std::uint32_t> parent_of(std::uint32_t pid);

// The process ids in `lsof -t` output (one per line, white space around it) and
// in `ss -p` output (the digits between "pid=" and the next ","), in order; lines
// that do not hold one are passed over.
std::vector<std::uint32_t> pids_from_lsof(std::string_view output);
std::vector<std::uint32_t> pids_from_ss(std::string_view output);

}  // namespace zentor::core
