/*
 * Finds the per-user data folder from the environment and the executable's folder from /proc,
 * without creating anything.
 */
#include "utils/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace zentor::paths {

std::expected<std::filesystem::path, std::string> resolve_data_dir() {
  // A relative XDG_DATA_HOME is passed over, and HOME is tried next.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kAppIdentifier;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
  }
  return std::unexpected(std::string("unknown path"));
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Falls back to the working directory; the error_code overload doesn't throw but returns an
  // empty path on failure.
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

}  // namespace zentor::paths
