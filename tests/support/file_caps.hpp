// File capabilities as the system's own tools (setcap and getcap, from
// libcap2-bin) see them: tests check the program's privileged copy with these
// rather than with the program's own reader.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tools/tool_runner.hpp"

namespace zentor::testing {

// A tool of /usr/sbin or /sbin (where Debian puts these, often off a user's
// PATH); empty when neither has it.
inline std::string system_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin"}) {
    auto path = std::filesystem::path(dir) / name;
    if (::access(path.c_str(), X_OK) == 0) return path.string();
  }
  return {};
}

// Whether setcap and getcap are there.
inline bool have_capability_tools() { return !system_tool("setcap").empty() && !system_tool("getcap").empty(); }

// What getcap says the file carries ("cap_net_admin=ep"), empty for none, "?"
// when getcap fails.
inline std::string file_capabilities(const std::filesystem::path& file) {
  auto r = run_program(system_tool("getcap"), {file.string()});
  if (r.status != 0) return "?";
  // "PATH CAPS\n", nothing for a file without capabilities.
  const std::string prefix = file.string() + " ";
  if (!r.out.starts_with(prefix)) return "";
  std::string caps = r.out.substr(prefix.size());
  while (!caps.empty() && (caps.back() == '\n' || caps.back() == ' ')) caps.pop_back();
  return caps;
}

// Sets the file's capabilities with setcap ("cap_net_admin+ep"); needs root.
inline bool set_file_capabilities(const std::filesystem::path& file, const std::string& caps) {
  return run_program(system_tool("setcap"), {caps, file.string()}).status == 0;
}

}  // namespace zentor::testing
