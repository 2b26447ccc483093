/*
 * Wraps raw POSIX reads and writes in loops that hide partial transfers and EINTR. read_whole_file
 * opens and sizes the buffer, then leaves the reading to read_to_end; failures come back as errno
 * values.
 */
#include "utils/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace zentor {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int read_to_end(int fd, std::string& text, std::size_t limit) {
  constexpr std::size_t kMoreRoom = 64 * 1024;
  for (;;) {
    ssize_t n = 0;
    int read_errno = 0;
    const std::size_t used = text.size();
    // With 100 bytes held and a capacity of 4097, up to 3997 are read; a full string grows by 64
    // KiB first.
    const std::size_t room = used < text.capacity() ? text.capacity() : used + kMoreRoom;
    text.resize_and_overwrite(room, [&](char* p, std::size_t size) {
      n = ::read(fd, p + used, size - used);
      // Saved at once, because the string's own work after the callback could change errno.
      if (n < 0) read_errno = errno;
      return used + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0 && read_errno == EINTR) continue;
    if (n < 0) return read_errno;
    if (text.size() > limit) return EFBIG;
    if (n == 0) return 0;
  }
}

std::expected<std::string, int> read_whole_file(const char* path, std::size_t limit) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  // Room for the whole file (up to the limit) and the read that finds its end;
  // /proc entries show a size of 0 and are mostly smaller than a page.
  struct stat st {};
  std::size_t room = 4096;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    // A 100-byte file reserves 101, so the final read that returns 0 needs no growth.
    room = std::min(static_cast<std::size_t>(st.st_size), limit) + 1;
  }
  std::string text;
  text.reserve(room);
  if (int err = read_to_end(fd.get(), text, limit); err != 0) return std::unexpected(err);
  return text;
}

}  // namespace zentor
