// One running configuration: the SOCKS and HTTP inbounds, the route, the
// outbounds and the control API, each listener with its accept thread, one
// thread per connection, and the traffic sampler behind "/traffic".
//
// `start` opens every listener before it returns (a busy port is its error);
// `stop` closes them, ends every connection and stream and returns when every
// thread of the instance has finished. A reload is a stop and a new start.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "hooks.hpp"

namespace engine {

class Instance {
 public:
  static std::expected<std::unique_ptr<Instance>, std::string> start(const Config& config, const Hooks& hooks,
                                                                     bool tun_open);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  void stop();

 private:
  Instance(const Config& config, const Hooks& hooks, bool tun_open);

  struct Listener {
    int fd = -1;
    const Inbound* inbound = nullptr;
    uint16_t port = 0;
  };
  struct Traffic {
    uint64_t up = 0, down = 0;
  };
  enum class Failure { Blocked, Refused, Unreachable, Timeout, NoHost, Stopped, Other };

  void accept_loop(Listener listener);
  void api_loop(int fd);
  void sampler_loop();
  void spawn(std::function<void()> fn);

  void handle_socks(int fd, const Inbound& in);
  void handle_http(int fd, const Inbound& in);
  void handle_api(int fd);
  void stream_traffic(int fd);
  std::expected<int, Failure> open_outbound(const Inbound& in, const Dest& dest, uint64_t id, int64_t start);
  void relay(int client, int remote, std::string pending_up);
  std::string configs_document() const;

  Config config_;
  Hooks hooks_;
  bool tun_open_;
  int stop_fd_ = -1;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  std::vector<Listener> listeners_;
  int api_fd_ = -1;
  std::vector<std::thread> threads_;

  std::mutex conn_mutex_;
  std::condition_variable conn_cv_;
  int active_ = 0;
  std::atomic<uint64_t> up_{0}, down_{0};
  std::atomic<uint64_t> next_id_{1};

  // The sampler closes one second at a time; streams send every closed second.
  static constexpr size_t kHistory = 16;
  std::mutex traffic_mutex_;
  std::condition_variable traffic_cv_;
  uint64_t seconds_ = 0;
  std::array<Traffic, kHistory> history_{};
};

}  // namespace engine
