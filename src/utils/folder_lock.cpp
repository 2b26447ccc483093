/*
 * Marks a data folder as in use by an open descriptor instead of a kernel lock. hold opens the
 * file and leaves it open; held_by looks for that same file among another process's descriptors in
 * /proc.
 */
#include "utils/folder_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

namespace zentor::folder_lock {
namespace {

std::filesystem::path lock_path(const std::filesystem::path& data_dir) { return data_dir / kLockFileName; }

}  // namespace

bool hold(const std::filesystem::path& data_dir) {
  static std::mutex mutex;
  static auto* held = new std::set<std::filesystem::path>;  // descriptors kept until the process ends
  std::lock_guard lock(mutex);
  auto path = lock_path(data_dir);
  if (held->contains(path)) return true;
  // O_CLOEXEC matters here: a started child program would otherwise inherit the descriptor and
  // count as a holder.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  held->insert(path);
  return true;
}

bool held_by(std::uint32_t pid, const std::filesystem::path& data_dir) {
  struct stat want {};
  if (::stat(lock_path(data_dir).c_str(), &want) != 0) return false;
  std::error_code ec;
  auto fds = std::filesystem::path(fmt::format("/proc/{}/fd", pid));
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // Device and inode identify the file, so differently spelled paths to one folder still match.
    if (::stat(it->path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
  }
  return false;
}

}  // namespace zentor::folder_lock
