/*
 * Creates, removes and looks for the desktop entry that starts the program at login. The three
 * operations all take the file's location from entry_path, and the file's existence is the only
 * state. Enabling builds the text, writes it to a temporary file and renames that over the target,
 * so a reader sees either the old entry or the complete new one.
 */
#include "shell/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "utils/fd.hpp"
#include "utils/paths.hpp"
#include "utils/process.hpp"

namespace zentor::shell::autostart {
namespace {

// One argument of an Exec line: quoted, with the characters the format reserves
// inside quotes escaped, then escaped again as a string value ("\" doubled).
std::string exec_argument(const std::string& arg) {
  // The first pass turns a "$" into "\$" and the second makes it "\\$"; a single backslash in the
  // path ends up as four.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A lone percent sign would start a field code in an Exec line, so it is doubled.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  // The temporary file sits in the target's own folder because rename cannot cross file systems;
  // the process id keeps two processes from sharing it.
  auto tmp = path.parent_path() / fmt::format(".{}.tmp.{}", path.filename().string(), ::getpid());
  // The umask can narrow the mode given here, so fchmod sets 0644 again after the write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(process::os_error_text(errno));
  if (!write_all(fd, text)) {
    // Saved first, because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(process::os_error_text(err));
  }
  ::fchmod(fd, 0644);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(process::os_error_text(err));
  }
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> entry_path() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A relative XDG_CONFIG_HOME is ignored and HOME is tried instead.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::unexpected(std::string("Failed to find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set"));
  }
  return base / "autostart" / kEntryFileName;
}

std::string desktop_entry(const std::filesystem::path& program) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Zentor\n"
      "Comment=Cross-platform VPN/proxy client\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec_argument(program.string()));
}

std::expected<void, std::string> enable(const std::filesystem::path& program) {
  auto fail = [](const std::string& why) {
    return std::unexpected(fmt::format("Failed to enable launch at login: {}", why));
  };
  std::filesystem::path target = program.empty() ? paths::executable_dir() / "zentor" : program;
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not compare as negative and get refused
  // as control characters.
  for (unsigned char c : target.string()) {
    // The format has no way to carry a line break or other control character in Exec.
    if (c < 0x20 || c == 0x7f) return fail("the program path holds a control character");
  }
  auto path = entry_path();
  if (!path) return fail(path.error());
  if (auto written = write_file_atomically(*path, desktop_entry(target)); !written) return fail(written.error());
  return {};
}

std::expected<void, std::string> disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(fmt::format("Failed to disable launch at login: {}", path.error()));
  // A missing file counts as success, so disabling twice in a row works.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("Failed to disable launch at login: {}", process::os_error_text(errno)));
  }
  return {};
}

std::expected<bool, std::string> is_enabled() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  return std::filesystem::exists(*path, ec);
}

}  // namespace zentor::shell::autostart
