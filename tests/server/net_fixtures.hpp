// Loopback stand-ins for the ping's outside world: a scripted UDP DNS
// responder, TCP listeners (one that accepts, one whose queue is full), and a
// ping network pointed at them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/ping.hpp"
#include "support/loopback_server.hpp"

namespace zentor::testing {

// A TCP listener on loopback; connections wait in its queue (a connect
// completes without an accept).
class TcpListener {
 public:
  explicit TcpListener(int family = AF_INET, int backlog = 64) : fd_(listen_loopback(0, family, backlog)) {}
  ~TcpListener() { close(); }
  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_of(fd_); }
  // True once a connection waits in the queue.
  bool has_pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A listener whose accept queue is full: a further connect never completes.
class FullListener {
 public:
  FullListener() : listener_(AF_INET, 0) {
    for (int i = 0; i < 16; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(listener_.port());
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) return;  // this one hangs: the queue is full
    }
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  TcpListener listener_;
  std::vector<int> fillers_;
};

// One datagram a responder sends back; a stranger's comes from another port.
struct Datagram {
  std::vector<std::uint8_t> bytes;
  bool from_stranger = false;
};

// A UDP DNS responder on 127.0.0.1. The script gets each query and returns the
// datagrams to send back, in order (none: stay silent). It counts the queries.
class DnsResponder {
 public:
  using Script = std::function<std::vector<Datagram>(const std::vector<std::uint8_t>& query)>;

  explicit DnsResponder(Script script)
      : fd_(bind_loopback(SOCK_DGRAM)), stranger_(bind_loopback(SOCK_DGRAM)), script_(std::move(script)) {
    thread_ = std::thread([this] { run(); });
  }
  ~DnsResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(stranger_);
  }
  server::ping::Endpoint endpoint() const { return *server::ping::Endpoint::parse("127.0.0.1", port_of(fd_)); }
  int queries() const { return queries_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::vector<std::uint8_t> buf(1500);
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      buf.resize(static_cast<std::size_t>(n));
      ++queries_;
      for (const auto& reply : script_(buf)) {
        ::sendto(reply.from_stranger ? stranger_ : fd_, reply.bytes.data(), reply.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  int fd_;
  int stranger_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Builds an answer to the query: same id and question, the given rcode and
// answer records (each already encoded).
inline std::vector<std::uint8_t> dns_answer(const std::vector<std::uint8_t>& query, std::uint8_t rcode,
                                            const std::vector<std::vector<std::uint8_t>>& records) {
  std::vector<std::uint8_t> r(query);
  r[2] = 0x81;
  r[3] = static_cast<std::uint8_t>(0x80 | rcode);
  r[6] = 0;
  r[7] = static_cast<std::uint8_t>(records.size());
  for (const auto& rec : records) r.insert(r.end(), rec.begin(), rec.end());
  return r;
}

// A record with a compressed name (pointer to the question), type, and data.
inline std::vector<std::uint8_t> dns_record(std::uint16_t type, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> r = {0xC0,
                                 0x0C,
                                 static_cast<std::uint8_t>(type >> 8),
                                 static_cast<std::uint8_t>(type),
                                 0x00,
                                 0x01,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x3C,
                                 static_cast<std::uint8_t>(data.size() >> 8),
                                 static_cast<std::uint8_t>(data.size())};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// A ping network pointed at loopback: interface "lo" (or none), a binder that
// records its calls and answers `bind_ok`, the resolvers given, and a system
// lookup that records its hosts and answers 127.0.0.1 (or the error given).
struct LoopbackNetwork {
  struct Log {
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> binds;  // interface, ipv4
    std::vector<std::string> lookups;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  bool has_interface = true;
  bool bind_ok = true;
  std::vector<server::ping::Endpoint> resolvers;
  std::optional<std::string> lookup_error;
  bool lookup_empty = false;

  std::shared_ptr<const server::ping::Network> build() const {
    auto n = std::make_shared<server::ping::Network>();
    auto log_ = log;
    bool iface = has_interface, ok = bind_ok, empty = lookup_empty;
    auto error = lookup_error;
    n->choose_interface = [iface]() -> std::expected<std::string, std::string> {
      if (!iface) return std::unexpected("No physical interface found");
      return "lo";
    };
    n->bind_to_interface = [log_, ok](int, const std::string& name, bool ipv4) {
      std::lock_guard lock(log_->mutex);
      log_->binds.emplace_back(name, ipv4);
      return ok;
    };
    n->resolvers = resolvers;
    n->system_lookup = [log_, error, empty](
                           const std::string& host,
                           const std::string& port) -> std::expected<std::vector<server::ping::Endpoint>, std::string> {
      {
        std::lock_guard lock(log_->mutex);
        log_->lookups.push_back(host);
      }
      if (error) return std::unexpected(*error);
      if (empty) return std::vector<server::ping::Endpoint>{};
      return std::vector<server::ping::Endpoint>{
          *server::ping::Endpoint::parse("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)))};
    };
    return n;
  }
  std::vector<std::string> lookups() const {
    std::lock_guard lock(log->mutex);
    return log->lookups;
  }
  std::vector<std::pair<std::string, bool>> binds() const {
    std::lock_guard lock(log->mutex);
    return log->binds;
  }
};

}  // namespace zentor::testing
