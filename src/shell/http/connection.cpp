/*
 * Moves bytes between one socket and the HTTP types. Incoming data goes from poll and recv into a
 * RequestParser; answers go out as a list of pieces that one gathered-write loop sends, which both
 * send and the single-buffer write_all end in. Waits are measured against an absolute deadline, so
 * retries and partial transfers don't extend the time allowed. refuse is the closing step for a
 * rejected request: answer, stop sending, then drain.
 */
#include "shell/http/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace zentor::shell::http {

// The cast truncates, so 0.4 ms left gives 0 and poll only checks without waiting. The cap keeps
// the value within int: a deadline 90 s away gives 60,000.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

bool Connection::read_some(RequestParser& parser, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char chunk[16384];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // Readiness from poll is only a hint, so an empty recv goes back to waiting with the time
    // still left.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    parser.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
    return true;
  }
}

bool Connection::write_all(std::string_view data, Clock::time_point deadline) {
  return write_all(std::span<const std::string_view>(&data, 1), deadline);
}

bool Connection::send(const Response& response, Clock::time_point deadline) {
  std::string head = response.head();
  std::vector<std::string_view> pieces{head, response.body};
  for (const auto& part : response.more_body) pieces.emplace_back(part);
  return write_all(pieces, deadline);
}

bool Connection::write_all(std::span<const std::string_view> pieces, Clock::time_point deadline) {
  // One gathered send per round, so that a small head and a large body leave
  // as one stream (no small segment held back waiting for an acknowledgement).
  std::vector<iovec> iov;
  for (auto piece : pieces) {
    // Empty pieces are dropped, so an answer without a body leaves only its head, and no data at
    // all succeeds without a send. The const_cast is needed because iovec has no const form;
    // sendmsg only reads the bytes.
    if (!piece.empty()) iov.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  std::span<iovec> left(iov);
  while (!left.empty()) {
    msghdr msg{};
    msg.msg_iov = left.data();
    // sendmsg rejects more than IOV_MAX entries; the others wait for a later round.
    msg.msg_iovlen = std::min<std::size_t>(left.size(), IOV_MAX);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. MSG_DONTWAIT makes
    // a full send buffer return EAGAIN, so that the waiting happens in poll, under the deadline.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      auto sent = static_cast<std::size_t>(n);
      // A send may stop inside a piece. With pieces of 100 and 5,000 bytes and 600 sent, the first
      // is dropped and the second moves on by 500, leaving 4,500.
      while (sent > 0 && sent >= left.front().iov_len) {
        sent -= left.front().iov_len;
        left = left.subspan(1);
      }
      if (sent > 0) {
        left.front().iov_base = static_cast<char*>(left.front().iov_base) + sent;
        left.front().iov_len -= sent;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      int ready = ::poll(&p, 1, remaining_ms(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
      continue;
    }
    return false;
  }
  return true;
}

void Connection::refuse(int status, Clock::time_point write_deadline, std::chrono::milliseconds linger,
                        std::size_t max_drain) {
  send(Response::text(status, std::string(reason_phrase(status)) + "\n"), write_deadline);
  ::shutdown(fd_, SHUT_WR);
  // The linger time starts only after the answer is written, so a slow write doesn't use it up.
  auto deadline = Clock::now() + linger;
  char sink[16384];
  for (std::size_t drained = 0; drained < max_drain;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
}

}  // namespace zentor::shell::http
