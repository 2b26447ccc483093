// An owned file descriptor, closed when its owner goes; writing a whole buffer;
// reading a whole file without exceptions.
//
// This file and fd.cpp form a library of their own (zentor_fd) that the
// stand-in tools link as well, so they hold nothing beyond the C++ library.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace zentor {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Writes all of `data` to the descriptor, writing again after a partial write
// or an interrupted one (EINTR). True when every byte was written; false, with
// errno set, at the first failing write (a write that takes nothing counts as
// EIO). Any thread; callers that share a descriptor serialise their lines.
bool write_all(int fd, std::string_view data);

// Appends what is left to read from the descriptor to `text`, reading straight
// into its spare room and adding 64 KiB of room whenever that is full, so a
// caller that reserved the size it expects reads without copying. Reads again
// after an interrupted read (EINTR). Returns 0 at the end of the file, EFBIG as
// soon as `text` holds more than `limit` bytes, or the errno of the failing
// read; `text` then holds what was read before.
int read_to_end(int fd, std::string& text, std::size_t limit = std::numeric_limits<std::size_t>::max());

// The whole content of the file at `path`, read with plain reads (read_to_end,
// with its `limit`); otherwise the errno of the failing open or read. Meant for
// small files and /proc entries, whose process can end between the open and
// the read (the read then fails with ESRCH): a C++ file stream turns that
// failure into an exception.
std::expected<std::string, int> read_whole_file(const char* path,
                                                std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace zentor
