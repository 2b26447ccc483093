// The shipped engine executable and its privileged copy for TUN mode.
//
// In TUN mode the engine must create a TUN device and its routes while the
// program runs as the user. The program keeps a copy of the shipped engine,
// "sing-box-elevated", in the data folder (0700, so no other user reaches it)
// and, once, through the administrator prompt (`osascript`), has it made:
//   owned by root, its group the user's primary group (the program's group id),
//   mode 0750 (no set-user-id or set-group-id bit), carrying the file capability
//   cap_net_admin in its permitted and effective sets and nothing else.
// The engine started from it runs with the user's own uid and gains only the
// right to administer the network; a root-owned set-user-id copy would let any
// local user run the engine as root with any document or subcommand, so such a
// copy is never run and is replaced through the prompt. The engine needs no
// other capability: a TUN device with automatic routes, its listeners on
// unprivileged loopback ports and outbounds bound to the default interface all
// work with cap_net_admin alone.
//
// Log target "zentor_lib::core::elevate". Every function blocks its thread (the
// administrator prompt without a time-out); none takes a lock. Nothing besides
// the files holds state: every check looks at the file system again.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.hpp"
#include "utils/process.hpp"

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

// Why the file at `path` (not followed when it is a symbolic link) is not a
// ready privileged copy for a user whose group is `gid`, or none when it is:
// a regular file, owner root, group `gid`, mode exactly 0750, on a file system
// that honours file capabilities (not mounted nosuid), whose
// "security.capability" attribute grants exactly cap_net_admin, permitted and
// effective, and nothing inheritable. The digest is not looked at.
std::optional<std::string> elevated_copy_defect(const std::filesystem::path& path, gid_t gid);

// Whether TUN mode is ready: the copy is in the ready form above for the
// program's group and passes the digest check (a failing copy is deleted and
// its error returned). False, not an error, when there is no copy or it is in
// another form (a set-user-id copy included). Errors: "Failed to resolve app
// data directory", "Failed to read sing-box metadata: {}", or the digest
// check's text.
std::expected<bool, std::string> check_tun_capability(const host::Host& app);
std::expected<bool, std::string> check_tun_capability(const host::Host& app, std::string_view expected);

// Makes the copy ready: copies the shipped engine (then 0755 and `xattr -cr`)
// when the copy is missing, is not a regular file, carries a set-user-id or
// set-group-id bit, or differs in size from the source; checks its digest; and
// unless it is already ready asks for administrator rights to run
// elevation_script, checking the digest and the form again afterwards. A
// refused prompt deletes the copy and fails with "Failed to elevate privileges:
// {}. TUN mode requires admin authentication."; a prompt that reports success
// but leaves the copy unready fails with "Failed to elevate privileges: {}.
// TUN mode requires admin authentication." naming what is wrong. A data folder
// on a file system mounted nosuid fails with "TUN mode is unavailable: {} is on
// a file system mounted nosuid". The other texts name the failing step ("Failed
// to copy sing-box to app data dir: {}" and so on). `xattr` and the prompt
// run through `runner`.
std::expected<void, std::string> ensure_tun_capability(const host::Host& app, process::Runner& runner);
std::expected<void, std::string> ensure_tun_capability(const host::Host& app, std::string_view expected,
                                                       process::Runner& runner);

// The administrator prompt's one-line script for the copy at `path` and the
// group `gid`: the copy is refused when it is a symbolic link, then made owned
// by root and group `gid`, then mode 0750, then given cap_net_admin (last, as a
// change of owner clears file capabilities):
//   test ! -L P && chown 0:GID P && chmod 0750 P && setcap cap_net_admin+ep P
// The path reaches the shell as one single-quoted word.
std::string elevation_script(const std::filesystem::path& path, gid_t gid);

// A program beside the running executable when it is there, else the bare name
// (looked up on PATH when run).
std::string companion_tool(std::string_view name);

}  // namespace zentor::core
