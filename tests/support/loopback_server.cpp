/*
 * Makes loopback sockets and runs a small TCP server on them. The server's constructor listens on
 * a port the system picks and starts a thread that polls both the listener and an eventfd.
 * Shutting down sets the stopping flag, signals the eventfd, joins the accept thread and then the
 * workers, and closes the descriptors last. A handler that keeps its connection open has to watch
 * the flag, or those joins keep waiting.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace zentor::testing {

int bind_loopback(int type, std::uint16_t port, int family) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listen_loopback(std::uint16_t port, int family, int backlog) {
  int fd = bind_loopback(SOCK_STREAM, port, family);
  if (fd >= 0 && ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

std::uint16_t free_port() {
  // If no socket could be bound, port_of fails on -1 and the result is 0.
  int fd = bind_loopback(SOCK_STREAM);
  auto port = port_of(fd);
  ::close(fd);
  return port;
}

std::string read_head(int fd) {
  std::string head;
  char buf[4096];
  // The whole text is searched after each read, so a blank line split across two reads is found.
  // Body bytes that arrive in the same read stay in the result.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

LoopbackServer::LoopbackServer(Handler handler, Threads threads, int family)
    : handler_(std::move(handler)), threads_(threads), fd_(listen_loopback(0, family)) {
  // Without a listener no thread starts and the port stays 0; shut() copes because it tests
  // joinable().
  if (fd_ < 0) return;
  port_ = port_of(fd_);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { accept_loop(); });
}

void LoopbackServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // The eventfd is looked at before accepting, so a stop wins over a connection that is waiting
    // at the same moment.
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    auto serve = [this, client] {
      handler_(client);
      ::close(client);
    };
    if (threads_ == Threads::One) {
      serve();
    } else {
      std::lock_guard lock(mutex_);
      workers_.emplace_back(serve);
    }
  }
}

void LoopbackServer::shut() {
  if (stopping_.exchange(true)) return;
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  // No lock is needed: the accept thread, the only one that adds workers, has already been joined.
  for (auto& t : workers_) t.join();
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
  fd_ = wake_ = -1;
}

void LoopbackServer::hold(int client) const {
  char buf[1024];
  while (!stopping_) {
    pollfd p{client, POLLIN, 0};
    // The 20 ms limit bounds how long a silent client can delay noticing the stop.
    if (::poll(&p, 1, 20) > 0 && ::read(client, buf, sizeof buf) <= 0) return;
  }
}

}  // namespace zentor::testing
