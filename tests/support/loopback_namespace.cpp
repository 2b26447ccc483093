/*
 * Isolates the calling test process with direct Linux system calls. The network entry point
 * insists on a single thread, unshares, checks that lo is the only interface and then brings it
 * up; the first step that fails ends the sequence and its error text goes back to the caller. The
 * TUN entry point is separate and works on mounts, covering /dev/net with a tmpfs that holds a
 * fresh node. Completed steps are not undone when a later one fails.
 */
#include "support/loopback_namespace.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

namespace zentor::testing {
namespace {

// Reads errno when called, so it must run before any other call that could change errno.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  // An unreadable or missing count becomes -1, which the caller's test against 1 refuses like a
  // count that is too high.
  return -1;
}

bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The text goes out in one write because the kernel accepts an id map only as a whole; a short
  // count is a failure.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::expected<void, std::string> enter_user_and_network_namespace() {
  // Both ids are read before unshare, since an unmapped user appears under the overflow id
  // afterwards. For uid 1000 the map line is "1000 1000 1": id inside, id outside, length of the
  // range.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::unexpected(errno_text("unshare(user, net)"));
  // Group mappings may be written by an unprivileged user only once setgroups
  // is denied.
  if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", fmt::format("{0} {0} 1", uid)) ||
      !write_file("/proc/self/gid_map", fmt::format("{0} {0} 1", gid))) {
    return std::unexpected(errno_text("mapping our user into the new user namespace"));
  }
  return {};
}

// The interfaces the process sees: in a fresh namespace, only "lo".
std::expected<void, std::string> only_loopback_visible() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) return std::unexpected(errno_text("if_nameindex"));
  std::string others;
  // The array ends with an entry whose index is 0.
  for (auto* n = names; n->if_index != 0; ++n) {
    if (std::string_view(n->if_name) != "lo") others += std::string(others.empty() ? "" : ", ") + n->if_name;
  }
  ::if_freenameindex(names);
  if (!others.empty()) return std::unexpected("the namespace has other interfaces: " + others);
  return {};
}

std::expected<void, std::string> bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  // Built before close, which may overwrite errno; it is used only when a step failed.
  auto error = errno_text("bringing lo up");
  ::close(fd);
  if (!ok) return std::unexpected(error);
  return {};
}

}  // namespace

std::expected<void, std::string> enter_loopback_namespace() {
  if (int threads = thread_count(); threads != 1) {
    return std::unexpected(fmt::format("the process already runs {} threads", threads));
  }
  // Root tries the plain namespace first; if that unshare is refused, the path through a user
  // namespace is tried as well.
  bool entered = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
  if (!entered) {
    if (auto user = enter_user_and_network_namespace(); !user) return user;
  }
  if (auto only = only_loopback_visible(); !only) return only;
  return bring_loopback_up();
}

std::expected<void, std::string> open_tun_node_to_users() {
  if (::access("/dev/net/tun", F_OK) != 0) return std::unexpected(errno_text("/dev/net/tun"));
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(errno_text("unshare(mount)"));
  // Mounts made from here on stay in this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::unexpected(errno_text("making the mounts private"));
  }
  // MS_NODEV is left out because device nodes on a nodev mount cannot be opened.
  if (::mount("none", "/dev/net", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) {
    return std::unexpected(errno_text("mounting a folder over /dev/net"));
  }
  // The TUN driver's character device, 10:200.
  if (::mknod("/dev/net/tun", S_IFCHR | 0666, ::makedev(10, 200)) != 0 || ::chmod("/dev/net/tun", 0666) != 0) {
    return std::unexpected(errno_text("making /dev/net/tun"));
  }
  return {};
}

}  // namespace zentor::testing
