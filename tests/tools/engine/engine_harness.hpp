// Helpers for driving the stand-in engine from tests: a free loopback port, the
// engine run to its end or kept running with its standard error in a file, a
// configuration like the one the program writes, loopback servers, and small
// SOCKS5 / HTTP clients that report what the engine answered.
#pragma once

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

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"
#include "support/test_engine.hpp"

extern char** environ;

namespace zentor::testing::engine {

namespace fs = std::filesystem;
using nlohmann::json;

inline fs::path engine_path() { return standin_engine(); }

// The loopback address (127.0.0.1 or ::1) at `port`, written into `ss`; returns its length.
inline socklen_t loopback_address(int family, uint16_t port, sockaddr_storage& ss) {
  ss = {};
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *s;
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  s->sin6_addr = in6addr_loopback;
  return sizeof *s;
}

// A loopback port that was free a moment ago. It is drawn below the kernel's
// ephemeral range (32768 and up), so the outgoing connections of tests running
// in parallel cannot take it before the engine binds it.
inline uint16_t free_port(int family = AF_INET) {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto port = static_cast<uint16_t>(pick(rng));
    int fd = bind_loopback(SOCK_STREAM, port, family);
    if (fd < 0) continue;
    ::close(fd);
    return port;
  }
  return 0;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

using Env = std::map<std::string, std::string>;

inline std::vector<std::string> make_env(const Env& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto key = kv.substr(0, kv.find('='));
    if (!extra.count(key)) env.push_back(kv);
  }
  for (auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Starts a program with stdout and stderr going to files; -1 when it cannot start.
inline pid_t spawn_program(const fs::path& program, const std::vector<std::string>& args, const Env& env,
                           const fs::path& out, const fs::path& err) {
  std::vector<std::string> argv_s = {program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = make_env(env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out, err;
};

// Runs the engine (the stand-in unless `program` names another) to its end
// (killed after 30 s so a hang fails instead of blocking). Its lines come
// without colour codes unless env sets NO_COLOR itself.
inline RunResult run_engine(const fs::path& dir, const std::vector<std::string>& args, const Env& env = {},
                            const fs::path& program = engine_path()) {
  static std::atomic<int> counter{0};
  int n = counter++;
  auto out = dir / ("run-" + std::to_string(n) + ".out");
  auto err = dir / ("run-" + std::to_string(n) + ".err");
  Env plain = env;
  plain.try_emplace("NO_COLOR", "1");
  pid_t pid = spawn_program(program, args, plain, out, err);
  RunResult r;
  if (pid < 0) return r;
  int status = 0;
  bool done = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// A running engine ("run -c config"); killed and reaped when destroyed.
class EngineProcess {
 public:
  EngineProcess(const fs::path& dir, const fs::path& config, const Env& env = {},
                const fs::path& program = engine_path(), const std::vector<std::string>& prefix = {})
      : err_(dir / ("engine-" + std::to_string(counter()++) + ".err")) {
    std::vector<std::string> args = prefix;
    for (const auto* a : {"run", "-c"}) args.push_back(a);
    args.push_back(config.string());
    pid_ = spawn_program(program, args, env, "/dev/null", err_);
  }
  ~EngineProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  std::string err() const { return read_file(err_); }
  bool err_contains(const std::string& s, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return wait_for([&] { return err().find(s) != std::string::npos; }, deadline);
  }
  size_t count(const std::string& s) const {
    auto text = err();
    size_t n = 0;
    for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 1)) ++n;
    return n;
  }
  // The exit status once the process has ended within the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    if (exited_) return status_;
    int status = 0;
    if (!wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, deadline)) return std::nullopt;
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }
  bool running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return true;
  }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
  fs::path err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

inline void set_io_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking TCP connection to a loopback port (IPv4 or ::1); -1 when refused.
inline int connect_loopback(uint16_t port, int family = AF_INET) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len = loopback_address(family, port, ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  set_io_timeout(fd, 10);
  return fd;
}

inline bool send_all(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    auto w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
inline bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

inline bool recv_exact(int fd, void* data, size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    auto r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline std::string recv_all(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// A loopback TCP server on its own thread. Echo mode sends back what it reads;
// listen-only mode accepts and closes (a proxy server that "answers").
class TestServer {
 public:
  enum class Mode { Echo, AcceptOnly, Http };
  // In Http mode the server reads one request head and answers `http_body`.
  explicit TestServer(Mode mode = Mode::Echo, int family = AF_INET, std::string http_body = {})
      : mode_(mode),
        http_body_(std::move(http_body)),
        server_([this](int c) { serve(c); },
                mode == Mode::AcceptOnly ? LoopbackServer::Threads::One : LoopbackServer::Threads::PerConnection,
                family) {}
  bool ok() const { return server_.ok(); }
  uint16_t port() const { return server_.port(); }
  int accepted() const { return server_.accepted(); }
  // The head of the last request an Http-mode server read.
  std::string last_request() const {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  void serve(int c) {
    if (mode_ == Mode::AcceptOnly) return;
    set_io_timeout(c, 10);
    mode_ == Mode::Http ? http(c) : echo(c);
  }
  void echo(int c) {
    char buf[65536];
    for (;;) {
      auto r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0 || !send_all(c, buf, static_cast<size_t>(r))) break;
    }
  }
  void http(int c) {
    std::string got = read_head(c);
    {
      std::lock_guard lock(mutex_);
      last_request_ = got;
    }
    send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(http_body_.size()) +
                    "\r\nConnection: close\r\n\r\n" + http_body_);
    ::shutdown(c, SHUT_WR);
    recv_all(c);
  }

  Mode mode_;
  std::string http_body_;
  mutable std::mutex mutex_;
  std::string last_request_;
  LoopbackServer server_;  // last: stops before the rest goes
};

// A SOCKS5 CONNECT through the engine. Returns the reply code (0 = success,
// -1 = the engine closed or broke the exchange) and leaves `fd` open on success.
struct SocksResult {
  int rep = -1;
  int fd = -1;
  ~SocksResult() {
    if (fd >= 0) ::close(fd);
  }
};

inline void socks_connect(SocksResult& r, uint16_t socks_port, const std::string& host, uint16_t port) {
  int fd = connect_loopback(socks_port);
  if (fd < 0) return;
  r.fd = fd;
  const uint8_t hello[3] = {5, 1, 0};
  uint8_t choice[2];
  if (!send_all(fd, hello, 3) || !recv_exact(fd, choice, 2) || choice[0] != 5 || choice[1] != 0) return;
  std::vector<uint8_t> req = {5, 1, 0};
  in_addr v4;
  in6_addr v6;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    req.push_back(1);
    auto* b = reinterpret_cast<uint8_t*>(&v4);
    req.insert(req.end(), b, b + 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    req.push_back(4);
    auto* b = reinterpret_cast<uint8_t*>(&v6);
    req.insert(req.end(), b, b + 16);
  } else {
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  uint8_t head[4];
  if (!send_all(fd, req.data(), req.size()) || !recv_exact(fd, head, 4)) return;
  size_t addr_len = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
  uint8_t rest[18];
  if (addr_len == 0 || !recv_exact(fd, rest, addr_len + 2)) return;
  r.rep = head[1];
}

struct HttpReply {
  int status = -1;
  std::string head, body;
};

// One HTTP/1.1 request to a loopback port; reads until the server closes.
inline HttpReply http_request(uint16_t port, const std::string& request) {
  HttpReply reply;
  int fd = connect_loopback(port);
  if (fd < 0) return reply;
  send_all(fd, request);
  auto text = recv_all(fd);
  ::close(fd);
  auto end = text.find("\r\n\r\n");
  if (text.size() < 12 || end == std::string::npos) return reply;
  reply.status = std::atoi(text.substr(9, 3).c_str());
  reply.head = text.substr(0, end + 4);
  reply.body = text.substr(end + 4);
  return reply;
}

inline HttpReply api_get(uint16_t port, const std::string& path, const std::string& secret = "") {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!secret.empty()) req += "Authorization: Bearer " + secret + "\r\n";
  req += "Connection: close\r\n\r\n";
  return http_request(port, req);
}

// The "/traffic" stream: decodes the chunked body line by line.
class TrafficStream {
 public:
  TrafficStream(uint16_t port, const std::string& secret) {
    fd_ = connect_loopback(port);
    if (fd_ < 0) return;
    set_io_timeout(fd_, 5);
    std::string req = "GET /traffic HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + secret + "\r\n\r\n";
    send_all(fd_, req);
  }
  ~TrafficStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& head() const { return head_; }
  // The next sample line, or nullopt when the stream ended or stalled.
  std::optional<json> next() {
    for (;;) {
      if (head_.empty()) {
        auto end = buf_.find("\r\n\r\n");
        if (end != std::string::npos) {
          head_ = buf_.substr(0, end + 4);
          buf_.erase(0, end + 4);
          continue;
        }
      } else {
        auto size_end = buf_.find("\r\n");
        if (size_end != std::string::npos) {
          size_t size = std::stoul(buf_.substr(0, size_end), nullptr, 16);
          if (size == 0) return std::nullopt;
          if (buf_.size() >= size_end + 2 + size + 2) {
            auto line = buf_.substr(size_end + 2, size);
            buf_.erase(0, size_end + 2 + size + 2);
            return json::parse(line);
          }
        }
      }
      char tmp[4096];
      auto r = ::recv(fd_, tmp, sizeof tmp, 0);
      if (r <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(r));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_, head_;
};

struct Ports {
  uint16_t socks = free_port();
  uint16_t http = 0;
  uint16_t api = 0;
  Ports() {
    do http = free_port();
    while (http == socks);
    do api = free_port();
    while (api == socks || api == http);
  }
};

// The document the program writes for a vless server at 127.0.0.1:server_port,
// routing mode rules with `user_rules` after the fixed ones.
inline json program_config(const Ports& ports, uint16_t server_port, const std::string& secret,
                           json user_rules = json::array(), bool tun = false) {
  json inbounds = json::array();
  if (tun) {
    inbounds.push_back({{"address", "172.19.0.1/30"},
                        {"auto_route", true},
                        {"mtu", 9000},
                        {"stack", "mixed"},
                        {"strict_route", true},
                        {"tag", "tun-in"},
                        {"type", "tun"}});
  }
  inbounds.push_back({{"listen", "127.0.0.1"}, {"listen_port", ports.socks}, {"tag", "socks-in"}, {"type", "socks"}});
  inbounds.push_back({{"listen", "127.0.0.1"}, {"listen_port", ports.http}, {"tag", "http-in"}, {"type", "http"}});
  json rules = json::array({{{"action", "sniff"}}, {{"action", "hijack-dns"}, {"protocol", "dns"}}});
  if (tun) {
    rules.push_back({{"ip_cidr",
                      {"223.5.5.5/32", "223.6.6.6/32", "1.1.1.1/32", "1.0.0.1/32", "8.8.8.8/32", "8.8.4.4/32",
                       "77.88.8.8/32", "77.88.8.1/32"}},
                     {"outbound", "direct"}});
    rules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});
  }
  for (auto& r : user_rules) rules.push_back(r);
  json clash = {{"external_controller", "127.0.0.1:" + std::to_string(ports.api)}};
  if (!secret.empty()) clash["secret"] = secret;
  return {
      {"dns",
       {{"final", "dns_direct"},
        {"servers",
         {{{"server", "223.5.5.5"}, {"server_port", 53}, {"tag", "dns_resolver"}, {"type", "udp"}},
          {{"server", "1.1.1.1"}, {"server_port", 53}, {"tag", "dns_direct"}, {"type", "udp"}},
          {{"detour", "proxy-out"},
           {"server", "8.8.8.8"},
           {"server_port", 53},
           {"tag", "dns_remote"},
           {"type", "udp"}}}}}},
      {"experimental", {{"clash_api", clash}}},
      {"inbounds", inbounds},
      {"log", {{"level", "warn"}, {"timestamp", true}}},
      {"outbounds",
       {{{"server", "127.0.0.1"},
         {"server_port", server_port},
         {"tag", "proxy-out"},
         {"type", "vless"},
         {"uuid", "bf000d23-0752-40b4-affe-68f7707a9661"},
         {"tls",
          {{"enabled", true},
           {"server_name", "example.com"},
           {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}}}},
        {{"tag", "direct"}, {"type", "direct"}},
        {{"tag", "block"}, {"type", "block"}}}},
      {"route",
       {{"auto_detect_interface", true},
        {"default_domain_resolver", "dns_resolver"},
        {"final", "proxy-out"},
        {"rules", rules}}},
  };
}

// Waits until the engine's control API answers "/configs" with 200.
inline bool api_ready(uint16_t api_port, const std::string& secret) {
  return wait_for([&] { return api_get(api_port, "/configs", secret).status == 200; });
}

}  // namespace zentor::testing::engine
