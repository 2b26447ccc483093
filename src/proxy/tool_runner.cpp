/*
 * Finds the `networksetup` executable and runs it through a process runner, turning the process
 * result into a ToolOutput. The search is repeated on each run, so a tool that appears or moves
 * while the program is running is picked up by the next call.
 */
#include "proxy/tool_runner.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "utils/paths.hpp"
#include "utils/process.hpp"

namespace zentor::proxy::macos {
namespace {

bool is_executable(const std::filesystem::path& p) {
  std::error_code ec;
  // Directories can carry the execute bit too, so the regular-file test has to come first; the
  // error_code overload makes a missing path answer false instead of throwing.
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_tool() {
  auto beside = paths::executable_dir() / "networksetup";
  if (is_executable(beside)) return beside;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    // An empty PATH entry, as in "/usr/bin::/bin", conventionally means the current directory;
    // here it is skipped.
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / "networksetup";
      if (is_executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<ToolOutput, std::string> ProcessToolRunner::run(const std::vector<std::string>& args) {
  auto tool = find_tool();
  if (!tool) return std::unexpected(process::os_error_text(ENOENT));
  auto result = runner_.output({tool->string(), args, {}});
  if (!result) return std::unexpected(result.error());
  return ToolOutput{result->success(), std::move(result->out), std::move(result->err)};
}

ToolRunner& real_tool_runner() {
  // Allocated once and never destroyed, so the reference stays valid even while other static
  // objects are torn down at exit.
  static auto* runner = new ProcessToolRunner(process::real_runner());
  return *runner;
}

}  // namespace zentor::proxy::macos
