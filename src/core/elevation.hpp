// The shipped engine executable and its privileged copy for TUN mode.
//
// In TUN mode the engine must open the TUN device as root while the program runs
// as the user. The program keeps a copy of the shipped engine, "sing-box-elevated",
// in the data folder (0700, so no other user reaches it) and has it made
// set-user-id root once, through the administrator prompt (`osascript`). The
// engine drops root after opening the device.
//
// Log target "zentor_lib::core::elevate". Every function blocks its thread (the
// administrator prompt without a time-out); none takes a lock. Nothing besides
// the files holds state: every check looks at the file system again.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.hpp"

namespace zentor::core {

inline constexpr std::string_view kEngineName = "sing-box";
inline constexpr std::string_view kEngineTripleName = "sing-box-x86_64-unknown-linux-gnu";
inline constexpr std::string_view kElevatedName = "sing-box-elevated";

// The test engine when one is set (use_test_engine). Otherwise the first
// existing of: the processor-specific name, then "sing-box", beside the running
// executable; the same two in the application's resource folder. None (with a
// WARN record) when no candidate exists.
std::optional<std::filesystem::path> get_singbox_path(const host::Host& app);

// "sing-box-elevated" in the data folder; none when the folder cannot be resolved.
std::optional<std::filesystem::path> get_elevated_binary_path(const host::Host& app);

// Checks the copy against the build's engine digest (`expected`); a failing copy
// is logged and deleted. Errors: the check's text, or "{}; additionally failed
// to remove tampered file: {}" when it could not be deleted.
std::expected<void, std::string> verify_elevated_or_delete(const std::filesystem::path& path,
                                                           std::string_view expected);

// Whether TUN mode is ready: the copy exists, has the set-user-id bit, lives on
// a file system that honours it, and passes the digest check (a failing copy is
// deleted and its error returned). False, not an error, when there is no copy.
// Errors: "Failed to resolve app data directory", "Failed to read sing-box
// metadata: {}", or the digest check's text.
std::expected<bool, std::string> check_tun_capability(const host::Host& app);
std::expected<bool, std::string> check_tun_capability(const host::Host& app, std::string_view expected);

// Makes the copy ready: copies the shipped engine when the copy is missing or of
// another size (then 0755 and `xattr -cr`), checks its digest, and unless it is
// already set-user-id asks for administrator rights to make it owned by root
// with mode 4755, checking it again afterwards. A refused prompt deletes the copy
// and fails with "Failed to elevate privileges: {}. TUN mode requires admin
// authentication.". The other texts name the failing step ("Failed to copy
// sing-box to app data dir: {}" and so on).
std::expected<void, std::string> ensure_tun_capability(const host::Host& app);
std::expected<void, std::string> ensure_tun_capability(const host::Host& app, std::string_view expected);

// The administrator prompt's one-line script for the copy at `path`: the copy is
// refused when it is a symbolic link, then owned by 0:0, then mode 4755; the path
// reaches the shell as one single-quoted word.
std::string elevation_script(const std::filesystem::path& path);

// A program beside the running executable when it is there, else the bare name
// (looked up on PATH when run).
std::string companion_tool(std::string_view name);

}  // namespace zentor::core
