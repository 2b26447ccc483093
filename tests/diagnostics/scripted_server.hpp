// A loopback TCP server for the raw probes: for each connection it reads what
// the client sends first, records it, answers with fixed bytes and then closes
// the connection, or (silent) answers nothing and holds it open until the
// client goes away.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace zentor::testing {

class ScriptedServer {
 public:
  struct Silent {};
  explicit ScriptedServer(std::string reply) : reply_(std::move(reply)) {}
  explicit ScriptedServer(Silent) : silent_(true) {}
  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve(int c) {
    char buf[1024];
    pollfd q{c, POLLIN, 0};
    if (::poll(&q, 1, 2000) > 0) {
      ssize_t n = ::read(c, buf, sizeof buf);
      std::lock_guard lock(mutex_);
      received_.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (silent_) {
      server_.hold(c);
    } else {
      (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
  }

  std::string reply_;
  bool silent_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  LoopbackServer server_{[this](int c) { serve(c); }};  // last: stops before the rest goes
};

}  // namespace zentor::testing
