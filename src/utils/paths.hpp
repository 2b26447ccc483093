// Where the program keeps its per-user files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace zentor::paths {

inline constexpr const char* kAppIdentifier = "com.zentor.app";

// The per-user data folder: $XDG_DATA_HOME/com.zentor.app when XDG_DATA_HOME is
// set and absolute, else $HOME/.local/share/com.zentor.app. Only resolves the
// path; creating it is the caller's business. Fails when neither variable gives
// a usable base.
std::expected<std::filesystem::path, std::string> resolve_data_dir();

// The folder holding the running executable (through /proc/self/exe); companion
// programs and the stand-in tools are looked up here.
std::filesystem::path executable_dir();

}  // namespace zentor::paths
