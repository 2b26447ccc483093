// The engine a benchmark runs: the executable named by ZENTOR_BENCH_ENGINE when
// set (for instance the stand-in, sing-box-standin in the build folder, to
// compare it with the real engine), else the engine the build ships beside the
// benchmarks.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "utils/paths.hpp"

namespace zentor::bench {

inline std::optional<std::filesystem::path> engine_override() {
  const char* path = std::getenv("ZENTOR_BENCH_ENGINE");
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::filesystem::absolute(path);
}

inline std::filesystem::path engine() { return engine_override().value_or(paths::executable_dir() / "sing-box"); }

}  // namespace zentor::bench
