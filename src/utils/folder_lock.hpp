// Which programs use a data folder right now.
//
// Every program form keeps the folder's lock file open from its start until it
// ends (the kernel closes it however the process ends, kill -9 included). A
// process that has the file open is a live program of that folder; nothing
// else is. The start-up clean-up asks this before it ends an engine or
// switches off a system proxy that an earlier run left behind, so that two
// programs on one folder never undo each other's work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zentor::folder_lock {

inline constexpr std::string_view kLockFileName = "zentor-running.lock";

// Opens (creating it with mode 0600) the folder's lock file and keeps it open
// until the process ends. A second call for the same folder does nothing.
// False when the file cannot be opened.
bool hold(const std::filesystem::path& data_dir);

// Whether that process (of this user) has the folder's lock file open.
bool held_by(std::uint32_t pid, const std::filesystem::path& data_dir);

}  // namespace zentor::folder_lock
