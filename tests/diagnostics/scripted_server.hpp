// A loopback TCP server for the raw probes: for each connection it reads what
// the client sends first, records it, answers with fixed bytes and then closes
// the connection, or (silent) answers nothing and holds it open until the
// client goes away.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/loopback.hpp"

namespace zentor::testing {

class ScriptedServer {
 public:
  struct Silent {};
  explicit ScriptedServer(std::string reply) : reply_(std::move(reply)) { start(); }
  explicit ScriptedServer(Silent) : silent_(true) { start(); }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void start() {
    fd_ = listen_loopback();
    port_ = port_of(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[1024];
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) > 0) {
        ssize_t n = ::read(c, buf, sizeof buf);
        std::lock_guard lock(mutex_);
        received_.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
      }
      if (silent_) {
        while (!stop_) {
          pollfd r{c, POLLIN, 0};
          if (::poll(&r, 1, 20) > 0 && ::read(c, buf, sizeof buf) <= 0) break;
        }
      } else {
        (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::string reply_;
  bool silent_ = false;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
};

// A loopback port that nothing listens on (taken from the system, then freed).
inline std::uint16_t free_port() {
  int fd = listen_loopback();
  auto port = port_of(fd);
  ::close(fd);
  return port;
}

}  // namespace zentor::testing
