// One accepted socket of the served page: reads into a request parser and
// whole writes, each against a deadline. Does not own the descriptor.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "shell/http/message.hpp"
#include "shell/http/request_parser.hpp"

namespace zentor::shell::http {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, for poll(): 0 once it has passed.
int remaining_ms(Clock::time_point deadline);

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  // Feeds what has arrived (at least one byte) to the parser. False at the end
  // of the stream, on an error, or when the deadline passes first.
  bool read_some(RequestParser& parser, Clock::time_point deadline);

  // False when the peer stopped taking bytes or the deadline passed first.
  bool write_all(std::string_view data, Clock::time_point deadline);
  // The same for pieces sent one after another as one stream, each written
  // from where it lies.
  bool write_all(std::span<const std::string_view> pieces, Clock::time_point deadline);
  // The head and every piece of the body, without joining them.
  bool send(const Response& response, Clock::time_point deadline);

  // Answers a refused request and closes the sending side, then reads and
  // drops what the client still sends (up to `max_drain` bytes or the linger
  // time), so that closing over an unread body does not reset the connection
  // before the client has read the answer.
  void refuse(int status, Clock::time_point write_deadline, std::chrono::milliseconds linger, std::size_t max_drain);

 private:
  int fd_;
};

}  // namespace zentor::shell::http
