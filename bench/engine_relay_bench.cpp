// Relay throughput of the engine's SOCKS5 inbound on loopback (the shipped
// engine, or ZENTOR_BENCH_ENGINE: bench_engine.hpp), beside a direct loopback
// copy of the same bytes as the ceiling. Each iteration sends
// the payload's length and the payload, and waits for the sink's one-byte
// answer, so every byte has crossed the relay before the clock stops. (No
// half-close: the real engine ends a connection once its client has finished
// sending, before the answer could come back.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_engine.hpp"

namespace {

namespace fs = std::filesystem;

// Compares sending a payload straight to a sink on loopback with sending it through the engine's
// SOCKS port to the same sink. The sink and the engine are created on first use and then shared by
// later runs, while each iteration opens a connection of its own. A transfer succeeds once the
// sink has counted the announced bytes and answered. The socket helpers report failure by -1 or
// false, which the benchmarks turn into a skipped run.
int loopback_socket(uint16_t port, bool listen_on) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = listen_on ? ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                     : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 || (listen_on && ::listen(fd, 64) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sockets here are bound to port 0, which lets the kernel choose a free port; this reads the
// choice back in host byte order.
uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A send may accept part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL turns a
// write to a closed peer into an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    auto w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool recv_exact(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    auto r = ::recv(fd, p, n, 0);
    // Zero means the peer closed before n bytes had come, which counts as failure just like an
    // error.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads an 8-byte length, discards that many bytes, then answers one byte.
class Sink {
 public:
  Sink() {
    fd_ = loopback_socket(0, true);
    port_ = port_of(fd_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // This is the thread's way out: the destructor makes the accept fail.
        if (c < 0) return;
        // Each connection gets a detached thread that captures the descriptor alone, so it never
        // touches the Sink and may outlive it.
        std::thread([c] {
          std::vector<char> buf(256 * 1024);
          uint64_t left = 0;
          bool ok = recv_exact(c, &left, sizeof left);
          while (ok && left > 0) {
            // Capping the read at what is left keeps the count from running below zero: for a
            // 1,024-byte payload it asks for at most 1,024 bytes, not the whole buffer.
            auto r = ::recv(c, buf.data(), std::min<uint64_t>(buf.size(), left), 0);
            ok = r > 0;
            if (ok) left -= static_cast<uint64_t>(r);
          }
          // After a short transfer nothing is answered, and the close makes the sender's wait for
          // its answer fail.
          if (ok) send_all(c, "k", 1);
          ::close(c);
        }).detach();
      }
    });
  }
  // Shutting the listener down wakes the blocked accept4, so the loop ends and the join can
  // return.
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The engine with one SOCKS inbound and the direct outbound.
class Engine {
 public:
  Engine() {
    // The probe finds a free port and is closed again so that the engine can bind it.
    int probe = loopback_socket(0, true);
    port_ = port_of(probe);
    ::close(probe);
    dir_ = fs::temp_directory_path() / ("zentor-relay-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto config = dir_ / "config.json";
    nlohmann::json doc = {
        {"inbounds", {{{"listen", "127.0.0.1"}, {"listen_port", port_}, {"tag", "socks-in"}, {"type", "socks"}}}},
        {"log", {{"level", "warn"}, {"timestamp", true}}},
        {"outbounds", {{{"tag", "direct"}, {"type", "direct"}}}},
        {"route", {{"final", "direct"}}}};
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the engine is spawned to read it.
    std::ofstream(config) << doc.dump();
    std::string program = zentor::bench::engine().string();
    std::vector<std::string> args = {program, "run", "-c", config.string()};
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must stay unchanged until the spawn; the
    // list has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Tries to connect every 10 ms, 500 times at most, so for about five seconds. If the spawn
    // failed the loop is skipped and ready_ stays false.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      int fd = loopback_socket(port_, false);
      if (fd >= 0) {
        ::close(fd);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits for the engine to end before deleting its directory. The error code overload keeps a
  // failed removal from throwing out of the destructor.
  ~Engine() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

// A SOCKS5 CONNECT to 127.0.0.1:port through the engine; -1 on failure.
int socks_connect(uint16_t socks_port, uint16_t port) {
  int fd = loopback_socket(socks_port, false);
  if (fd < 0) return -1;
  const uint8_t hello[3] = {5, 1, 0};
  // Holds the two-byte greeting answer and then the ten-byte connect answer over it, so the
  // reply[1] tested last is the connect result, 0 for success.
  uint8_t reply[10];
  // The port goes high byte first: 8080 becomes 31 and 144.
  const uint8_t req[10] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
  if (!send_all(fd, reinterpret_cast<const char*>(hello), 3) || !recv_exact(fd, reply, 2) ||
      !send_all(fd, reinterpret_cast<const char*>(req), 10) || !recv_exact(fd, reply, 10) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes over the descriptor and closes it on success and failure alike. Given -1, the first send
// fails and the result is false.
bool transfer(int fd, const std::vector<char>& payload) {
  // Without this option a small payload could be held back until the eight length bytes sent
  // before it are acknowledged.
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // Sent in host byte order, which works because the sink reading it runs in this same process.
  uint64_t size = payload.size();
  bool ok = send_all(fd, reinterpret_cast<const char*>(&size), sizeof size) &&
            send_all(fd, payload.data(), payload.size());
  char ack = 0;
  ok = ok && recv_exact(fd, &ack, 1) && ack == 'k';
  ::close(fd);
  return ok;
}

Sink& sink() {
  static Sink s;
  return s;
}
Engine& engine() {
  static Engine e;
  return e;
}

void BM_DirectLoopbackCopy(benchmark::State& state) {
  std::vector<char> payload(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!transfer(loopback_socket(sink().port(), false), payload)) state.SkipWithError("direct copy failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Socks5Relay(benchmark::State& state) {
  // This first call starts the engine, so its start-up falls outside the timed loop.
  if (!engine().ready()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  std::vector<char> payload(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    // The connection and handshake are timed too; they weigh heavily at 1 KiB and hardly at 64
    // MiB.
    int fd = socks_connect(engine().port(), sink().port());
    if (fd < 0 || !transfer(fd, payload)) state.SkipWithError("relay failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Real time is used because much of the work happens in other threads and in the engine's process,
// which this thread's CPU time would miss.
BENCHMARK(BM_DirectLoopbackCopy)->Arg(1 << 10)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();
BENCHMARK(BM_Socks5Relay)->Arg(1 << 10)->Arg(1 << 20)->Arg(64 << 20)->UseRealTime();

}  // namespace
