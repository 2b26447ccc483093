/*
 * Prepares and inspects an engine copy that is owned by root and carries one file capability.
 * ensure_tun_capability drives the whole path: it locates the source, replaces a stale copy,
 * checks the digest, raises the copy through the prompt, then checks digest and form again.
 * check_tun_capability asks about form and digest without copying or prompting. Both take the form
 * from elevated_copy_defect and the content from verify_elevated_or_delete, so they share one idea
 * of "ready". A failed digest deletes the copy, so even a check can change the disk.
 */
#include "core/elevation.hpp"

#include <endian.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "config/storage.hpp"
#include "core/integrity.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace zentor::core {
namespace {

constexpr std::string_view kTarget = "zentor_lib::core::elevate";
constexpr const char* kCapabilityAttribute = "security.capability";

// Treats the value as an errno, which holds for the errors std::filesystem reports on Linux.
std::string error_text(const std::error_code& ec) { return process::os_error_text(ec.value()); }

// stat resolves links, so a link whose target is gone counts as missing and the search moves on to
// the next candidate.
bool exists_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// File capabilities, like set-user-id bits, are ignored on a file system
// mounted nosuid.
bool honours_file_capabilities(const std::filesystem::path& file) {
  struct statvfs vfs {};
  // Unreadable mount flags count as a yes, so the nosuid message appears only for a mount seen to
  // be nosuid; the attribute test still has to pass.
  if (::statvfs(file.parent_path().c_str(), &vfs) != 0) return true;
  return (vfs.f_flag & ST_NOSUID) == 0;
}

// Whether the file's "security.capability" attribute grants exactly
// cap_net_admin, permitted and effective, with nothing inheritable. The
// attribute is the kernel's little-endian vfs_cap_data: revision 2, or
// revision 3 whose root id is 0 (capabilities that hold outside any user
// namespace).
bool grants_only_net_admin(const std::filesystem::path& file) {
  std::uint32_t words[XATTR_CAPS_SZ_3 / 4] = {};
  // An absent attribute gives -1, and so does one larger than the buffer; both end as false at the
  // size test below.
  ssize_t n = ::lgetxattr(file.c_str(), kCapabilityAttribute, words, sizeof words);
  if (n != XATTR_CAPS_SZ_2 && n != XATTR_CAPS_SZ_3) return false;
  for (auto& w : words) w = le32toh(w);
  const std::uint32_t magic = words[0];
  const std::uint32_t revision = magic & VFS_CAP_REVISION_MASK;
  // Size and revision must agree: 20 bytes (five words) for revision 2, 24 bytes for revision 3,
  // whose sixth word is the root id. words[5] therefore means something only in the longer form.
  if (n == XATTR_CAPS_SZ_2 && revision != VFS_CAP_REVISION_2) return false;
  if (n == XATTR_CAPS_SZ_3 && (revision != VFS_CAP_REVISION_3 || words[5] != 0)) return false;
  if ((magic & VFS_CAP_FLAGS_EFFECTIVE) == 0) return false;
  const std::uint32_t permitted_low = words[1], inheritable_low = words[2];
  const std::uint32_t permitted_high = words[3], inheritable_high = words[4];
  // Equality, not a bit test: CAP_NET_ADMIN is number 12, so the low permitted word must be
  // exactly 0x1000, and a single further capability makes the file unready.
  return permitted_low == CAP_TO_MASK(CAP_NET_ADMIN) && permitted_high == 0 && inheritable_low == 0 &&
         inheritable_high == 0;
}

// Inside single quotes the shell treats only the closing quote as special, so each quote in the
// text closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// Escapes text for the inside of a double-quoted AppleScript string; the caller adds the outer
// quotes. It must run after shell_quote, because AppleScript undoes its layer first: '\'' travels
// as '\\'' and reaches the shell as '\'' again.
std::string applescript_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A file that is missing or cannot be measured counts as 0 bytes, so the size comparison in
// ensure_tun_capability needs no error path of its own.
std::uintmax_t size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

std::string companion_tool(std::string_view name) {
  auto beside = paths::executable_dir() / name;
  if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  return std::string(name);
}

std::optional<std::filesystem::path> get_singbox_path(const host::Host& app) {
  if (auto engine = test_engine()) return engine;
  std::vector<std::filesystem::path> folders;
  auto exe_dir = paths::executable_dir();
  // An empty folder is left out, because joining a name to it would give a path relative to the
  // working directory.
  if (!exe_dir.empty()) folders.push_back(exe_dir);
  auto resources = app.resource_dir();
  if (!resources.empty()) folders.push_back(resources);
  for (const auto& folder : folders) {
    for (auto name : {kEngineTripleName, kEngineName}) {
      auto candidate = folder / name;
      if (exists_following_links(candidate)) return candidate;
    }
  }
  log::warn(kTarget, "sing-box binary not found in any expected location (searched exe dir and resource dir)");
  return std::nullopt;
}

std::optional<std::filesystem::path> get_elevated_binary_path(const host::Host& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kElevatedName;
}

std::expected<void, std::string> verify_elevated_or_delete(const std::filesystem::path& path,
                                                           std::string_view expected) {
  auto checked = verify_file_against_baked_hash(path, expected);
  if (checked) return {};
  const std::string& e = checked.error();
  log::error(kTarget, "elevated sing-box at {} failed integrity check: {}; deleting", path.string(), e);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // A copy that is already gone is what the deletion wanted, so it does not add the second half of
  // the error text.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("{}; additionally failed to remove tampered file: {}", e, error_text(ec)));
  }
  return std::unexpected(e);
}

std::expected<bool, std::string> check_tun_capability(const host::Host& app) {
  return check_tun_capability(app, expected_engine_digest());
}

std::expected<bool, std::string> check_tun_capability(const host::Host& app, std::string_view expected) {
  auto copy = get_elevated_binary_path(app);
  if (!copy) return std::unexpected(std::string("Failed to resolve app data directory"));
  struct stat st {};
  if (::lstat(copy->c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(fmt::format("Failed to read sing-box metadata: {}", process::os_error_text(errno)));
  }
  // Form comes before digest: a copy in the wrong form is reported as not ready and stays on disk,
  // unhashed, for ensure_tun_capability to deal with. Only a copy in the ready form can be deleted
  // here.
  if (auto defect = elevated_copy_defect(*copy, ::getgid())) {
    log::debug(kTarget, "elevated sing-box at {} is not ready: {}", copy->string(), *defect);
    return false;
  }
  auto verified = verify_elevated_or_delete(*copy, expected);
  if (!verified) return std::unexpected(verified.error());
  return true;
}

std::optional<std::string> elevated_copy_defect(const std::filesystem::path& path, gid_t gid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return process::os_error_text(errno);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  if ((st.st_mode & S_ISUID) != 0) return std::string("it carries the set-user-id bit");
  if (st.st_uid != 0) return fmt::format("owner {} instead of root", st.st_uid);
  // With root as owner and no rights for others, the group bits are what let the user read and run
  // the copy, so the group has to match.
  if (st.st_gid != gid) return fmt::format("group {} instead of {}", st.st_gid, gid);
  // The mask keeps the set-id and sticky bits, so a set-group-id file fails here too, as "mode
  // 2750 instead of 0750". The set-user-id bit has its own test above only to get a clearer text.
  if ((st.st_mode & 07777) != 0750) return fmt::format("mode {:04o} instead of 0750", st.st_mode & 07777);
  if (!honours_file_capabilities(path)) return std::string("its file system is mounted nosuid");
  if (!grants_only_net_admin(path)) return std::string("its file capabilities are not exactly cap_net_admin+ep");
  return std::nullopt;
}

std::string elevation_script(const std::filesystem::path& path, gid_t gid) {
  std::string q = shell_quote(path.string());
  // The && chain stops at the first step that fails, so a link or a failed chown leaves the later
  // steps undone. For /a b/c and group 1000 the second step reads chown 0:1000 '/a b/c'.
  std::string command = fmt::format("test ! -L {0} && chown 0:{1} {0} && chmod 0750 {0} && setcap cap_net_admin+ep {0}",
                                    q, gid);
  return fmt::format("do shell script \"{}\" with administrator privileges", applescript_string(command));
}

std::expected<void, std::string> ensure_tun_capability(const host::Host& app, process::Runner& runner) {
  return ensure_tun_capability(app, expected_engine_digest(), runner);
}

std::expected<void, std::string> ensure_tun_capability(const host::Host& app, std::string_view expected,
                                                       process::Runner& runner) {
  auto source = get_singbox_path(app);
  if (!source) return std::unexpected(std::string("sing-box binary not found in app bundle"));
  auto copy = get_elevated_binary_path(app);
  if (!copy) return std::unexpected(std::string("Failed to resolve elevated binary path"));

  // The data folder is created private (0700): no other user reaches the copy.
  if (auto dir = config::ensure_data_dir(app); !dir) return std::unexpected(dir.error());
  std::error_code ec;

  struct stat st {};
  bool present = ::lstat(copy->c_str(), &st) == 0;
  // A symbolic link or anything else in place of the copy is never trusted, and
  // a set-user-id copy (the form of earlier versions) is never run: both are
  // replaced by a fresh copy and raised through the prompt.
  bool set_id = present && (st.st_mode & (S_ISUID | S_ISGID)) != 0;
  if (set_id) log::warn(kTarget, "elevated sing-box at {} carries a set-id bit; replacing it", copy->string());
  // Size is only a cheap sign of a changed engine. A copy of equal size but other content passes
  // here and is deleted by the digest check below; this call then fails, and the next finds no
  // copy and makes a fresh one.
  bool recopy = !present || !S_ISREG(st.st_mode) || set_id || size_or_zero(*source) != size_or_zero(*copy);
  if (recopy) {
    // Removing first matters: copying over the old entry would write through a symbolic link into
    // its target, and a root-owned 0750 copy cannot be opened for writing by an ordinary user.
    std::filesystem::remove(*copy, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(
          fmt::format("Failed to remove the previous elevated sing-box before recopy: {}", error_text(ec)));
    }
    std::filesystem::copy_file(*source, *copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(fmt::format("Failed to copy sing-box to app data dir: {}", error_text(ec)));
    std::filesystem::permissions(*copy, static_cast<std::filesystem::perms>(0755),
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return std::unexpected(fmt::format("Failed to set permissions: {}", error_text(ec)));
    (void)runner.output({companion_tool("xattr"), {"-cr", copy->string()}, {}});
  }

  // Runs for a kept copy as well as a fresh one, and before the prompt, so that administrator
  // rights are not spent on a file with the wrong digest.
  auto verified = verify_elevated_or_delete(*copy, expected);
  if (!verified) return std::unexpected(verified.error());

  if (::lstat(copy->c_str(), &st) != 0) {
    return std::unexpected(fmt::format("Failed to read metadata: {}", process::os_error_text(errno)));
  }
  // elevated_copy_defect covers this too, but there it would only lead to a prompt that cannot
  // help on such a mount.
  if (!honours_file_capabilities(*copy)) {
    return std::unexpected(
        fmt::format("TUN mode is unavailable: {} is on a file system mounted nosuid", copy->parent_path().string()));
  }
  const gid_t gid = ::getgid();
  if (!elevated_copy_defect(*copy, gid)) return {};

  auto prompt = runner.output({companion_tool("osascript"), {"-e", elevation_script(*copy, gid)}, {}});
  // When the prompt could not be run at all the copy stays, so the next call can go straight to
  // the prompt without copying again.
  if (!prompt) return std::unexpected(fmt::format("Failed to run osascript: {}", prompt.error()));
  if (!prompt->success()) {
    // Discards the copy at whatever step the script stopped, so the next call starts from a fresh
    // one. A failure to delete is ignored, as the prompt's own error is the one to report.
    std::filesystem::remove(*copy, ec);
    return std::unexpected(fmt::format("Failed to elevate privileges: {}. TUN mode requires admin authentication.",
                                       process::trim(utf8::lossy(prompt->err))));
  }
  // What the prompt raised must still be the engine we checked, in the form asked for.
  verified = verify_elevated_or_delete(*copy, expected);
  if (!verified) return std::unexpected(verified.error());
  // Success of the prompt alone is not enough. Unlike a wrong digest, a wrong form leaves the copy
  // in place.
  if (auto defect = elevated_copy_defect(*copy, gid)) {
    return std::unexpected(fmt::format(
        "Failed to elevate privileges: sing-box-elevated is not ready ({}). TUN mode requires admin authentication.",
        *defect));
  }
  return {};
}

}  // namespace zentor::core
