// A loopback TCP server that answers every connection with one canned reply
// (raw bytes) and then keeps the connection open until the client closes it,
// as the engine's streaming "/traffic" does. Records each request's head.
#pragma once

#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace zentor::testing {

class CannedHttpServer {
 public:
  explicit CannedHttpServer(std::string reply) : reply_(std::move(reply)) {}
  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(int c) {
    std::string head = read_head(c);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    // Hold the stream open until the client goes away (or the test ends).
    server_.hold(c);
  }

  std::string reply_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  LoopbackServer server_{[this](int c) { serve(c); }};  // last: stops before the rest goes
};

}  // namespace zentor::testing
