// An owned file descriptor, closed when its owner goes; writing a whole buffer;
// reading a whole small file without exceptions.
//
// This file and fd.cpp form a library of their own (zentor_fd) that the
// stand-in tools link as well, so they hold nothing beyond the C++ library.
#pragma once

#include <unistd.h>

#include <optional>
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

// The whole content of the file at `path`, read with plain reads; none when it
// cannot be opened or a read fails. Meant for /proc entries, whose process can
// end between the open and the read (the read then fails with ESRCH): a C++
// file stream turns that failure into an exception.
std::optional<std::string> read_whole_file(const char* path);

}  // namespace zentor
