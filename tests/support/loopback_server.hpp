// Loopback sockets and servers for tests: a socket bound or listening on the
// loopback address, its port, a port nothing listens on, and a TCP server that
// hands each connection it accepts to a handler of the test's.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentor::testing {

// A socket of the type bound to the loopback address of the family (127.0.0.1
// or ::1) at the port (0: one the system picks), close-on-exec, with address
// reuse on. -1 when it cannot be made or bound.
int bind_loopback(int type, std::uint16_t port = 0, int family = AF_INET);

// The same for TCP, listening with the backlog (0 fills after one waiting
// connection). -1 when the port is taken or a step fails.
int listen_loopback(std::uint16_t port = 0, int family = AF_INET, int backlog = 64);

// The local port of a bound socket (IPv4 or IPv6).
std::uint16_t port_of(int fd);

// A loopback port that nothing listens on (taken from the system, then freed).
std::uint16_t free_port();

// Reads what the peer sends up to and including the blank line that ends an
// HTTP head, or all it sends before it stops or closes.
std::string read_head(int fd);

// A TCP server on the loopback address with its accept loop on a thread of its
// own. Each accepted connection goes to the handler, which runs on the accept
// thread (one connection after the other) or, with PerConnection, on a thread
// of its own; the server closes the connection when the handler returns.
class LoopbackServer {
 public:
  using Handler = std::function<void(int client)>;
  enum class Threads { One, PerConnection };

  explicit LoopbackServer(Handler handler, Threads threads = Threads::One, int family = AF_INET);
  ~LoopbackServer() { shut(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // True from the start of shut(): a handler that holds a connection lets go.
  bool stopping() const { return stopping_; }

  // Stops accepting, waits for every handler to return and closes the
  // listener: from then on connections are refused. Safe to call again.
  void shut();

  // For handlers that keep a connection open: reads and drops what the client
  // sends until it closes the connection or the server stops.
  void hold(int client) const;

 private:
  void accept_loop();

  Handler handler_;
  Threads threads_;
  int fd_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;  // guards workers_
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace zentor::testing
