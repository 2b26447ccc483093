// Launch at login: an XDG autostart entry for the desktop program.
//
// The entry is "com.zentor.app.desktop" in the folder "autostart" of the user's
// configuration folder ($XDG_CONFIG_HOME when set and absolute, else
// $HOME/.config). Enabling writes it atomically (mode 0644), pointing at the
// desktop program `zentor` beside our own executable; disabling removes it;
// launch at login counts as enabled while the file exists. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace zentor::shell::autostart {

inline constexpr const char* kEntryFileName = "com.zentor.app.desktop";

// Fails with "Failed to find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set".
std::expected<std::filesystem::path, std::string> entry_path();

// The entry's text for a program path. The path is quoted as the desktop entry
// format wants it, so blanks, quotes, "$", "`", "\" and "%" in it survive.
std::string desktop_entry(const std::filesystem::path& program);

// Writes the entry for `program` (the desktop program beside our executable when
// empty). Fails with "Failed to enable launch at login: {}".
std::expected<void, std::string> enable(const std::filesystem::path& program = {});
// Removes the entry; a missing entry is no error. Fails with
// "Failed to disable launch at login: {}".
std::expected<void, std::string> disable();
// Whether the entry exists.
std::expected<bool, std::string> is_enabled();

}  // namespace zentor::shell::autostart
