// The server store with 10,000 stored servers (a read, a durable change, a
// durable add), then the commands at scale as the front end reaches them
// through the router: list_servers with 10,000 stored servers (the reply's
// text included), test all of 1,000 servers on loopback with half of them
// refusing, and refreshes of a 1,000-server feed.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands/router.hpp"
#include "config/storage.hpp"
#include "core/services.hpp"
#include "server/ping.hpp"
#include "server/store.hpp"
#include "shell/app_handle.hpp"
#include "subscription/refresh.hpp"
#include "subscription/subscription.hpp"
#include "utils/log.hpp"

namespace {

using namespace zentor;

class BenchApp final : public host::Host {
 public:
  void post_main(std::function<void()> fn) override { fn(); }

 protected:
  void deliver(std::string_view, const nlohmann::json&) override {}
};

server::Server make(int i) {
  server::Server s;
  s.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
  s.name = "Server " + std::to_string(i);
  s.address = "node" + std::to_string(i) + ".example.com";
  s.port = 443;
  s.protocol = "vless";
  s.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  s.tls = true;
  s.transport_type = "ws";
  s.sni = s.address;
  s.ws_path = "/ws";
  s.status = "available";
  s.added_at = "2026-12-17T06:10:23.123456+00:00";
  return s;
}

// A private data folder holding 10,000 servers for the whole run.
struct Fixture {
  BenchApp app;
  int next = 10'000;
  std::string home = (std::filesystem::temp_directory_path() / "zentor-bench-XXXXXX").string();
  Fixture() {
    if (::mkdtemp(home.data()) == nullptr) std::abort();
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    server::ServerStore store;
    for (int i = 0; i < 10'000; ++i) store.servers.push_back(make(i));
    auto dir = config::ensure_data_dir(app);
    if (!dir || !config::write_json(*dir / server::kServersFileName, store)) std::abort();
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListServers(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto list = server::list_servers(f.app);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListServers)->Unit(benchmark::kMillisecond);

void BM_MutateServer(benchmark::State& state) {
  auto& f = fixture();
  auto id = make(5'000).id;
  std::uint64_t ping = 0;
  for (auto _ : state) {
    auto r = server::mutate_server(f.app, id, [&](server::Server& s) { server::set_probe_success(s, ++ping); });
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_MutateServer)->Unit(benchmark::kMillisecond);

void BM_AddServer(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto s = make(f.next++);
    auto r = server::add_server(f.app, s);
    if (!r) state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    (void)server::delete_server(f.app, s.id);  // keep the store at 10,000
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddServer)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

class CommandApp final : public shell::MemoryTrayApp {
 public:
  explicit CommandApp(core::Seams seams = {}) : services(*this, std::move(seams)) {}
  void post_main(std::function<void()> fn) override { fn(); }
  core::Services services;

 protected:
  void deliver(std::string_view, const nlohmann::json&) override {}
};

// Runs a command through the router and waits for its reply line, as a shell
// writes it.
std::expected<std::string, std::string> run(CommandApp& app, std::string_view name) {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<commands::Reply> reply;
  commands::invoke(name, json::Ordered::object(), app, app.services, [&](commands::Reply r) {
    std::lock_guard lock(mutex);
    reply = std::move(r);
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return reply.has_value(); });
  if (!*reply) return std::unexpected(reply->error());
  return commands::reply_line(json::Ordered::object(), std::move(*reply));
}

// A private HOME for one benchmark; the previous one comes back after it.
struct Home {
  std::string dir = (std::filesystem::temp_directory_path() / "zentor-bench-XXXXXX").string();
  std::optional<std::string> previous = ::getenv("HOME") ? std::optional<std::string>(::getenv("HOME")) : std::nullopt;
  Home() {
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    ::setenv("HOME", dir.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    log::install(log::Filter::info(), nullptr);  // measure the commands, not the log
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (previous) ::setenv("HOME", previous->c_str(), 1);
  }
};

void seed(CommandApp& app, server::ServerStore store) {
  auto dir = config::ensure_data_dir(app);
  if (!dir || !config::write_json(*dir / server::kServersFileName, store)) std::abort();
}

// "list_servers" at 10,000 servers. With `file_changed`, "servers.json" changed
// on disk before every call (as at the first call after a start, or after an
// outside edit), so the file is read anew each time.
void list_servers_command(benchmark::State& state, bool file_changed) {
  Home home;
  CommandApp app;
  server::ServerStore store;
  for (int i = 0; i < 10'000; ++i) store.servers.push_back(make(i));
  seed(app, std::move(store));
  auto path = *config::ensure_data_dir(app) / server::kServersFileName;
  auto stamp = std::filesystem::last_write_time(path);
  for (auto _ : state) {
    if (file_changed) {
      state.PauseTiming();
      stamp += std::chrono::seconds(1);
      std::filesystem::last_write_time(path, stamp);
      state.ResumeTiming();
    }
    auto text = run(app, "list_servers");
    if (!text) state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
  }
}
void BM_ListServersCommand(benchmark::State& state) { list_servers_command(state, false); }
void BM_ListServersCommandFileChanged(benchmark::State& state) { list_servers_command(state, true); }
BENCHMARK(BM_ListServersCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListServersCommandFileChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// A loopback port that listens (accepting in the background) or refuses.
struct Port {
  int fd = -1;
  std::uint16_t port = 0;
  std::jthread acceptor;
  explicit Port(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    if (!listening) {
      ::close(fd);  // nothing listens there now: connects are refused
      fd = -1;
      return;
    }
    ::listen(fd, 1024);
    acceptor = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ::close(c);
      }
    });
  }
  ~Port() {
    if (fd >= 0) {
      acceptor.request_stop();
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
};

void BM_TestAll1000HalfClosed(benchmark::State& state) {
  Home home;
  Port open(true), closed(false);
  // The probe's own path, tied to the loopback interface instead of the
  // machine's physical one (which cannot reach 127.0.0.1).
  auto network = std::make_shared<server::ping::Network>(server::ping::product_network());
  network->choose_interface = [] { return std::expected<std::string, std::string>("lo"); };
  core::Seams seams;
  seams.network = network;
  CommandApp app(std::move(seams));
  server::ServerStore store;
  for (int i = 0; i < 1'000; ++i) {
    auto s = make(i);
    s.address = "127.0.0.1";
    s.port = i % 2 == 0 ? open.port : closed.port;
    s.uuid = fmt::format("b831381d-6324-4d53-ad4f-{:012}", i);
    store.servers.push_back(std::move(s));
  }
  seed(app, std::move(store));
  for (auto _ : state) {
    auto text = run(app, "test_all_servers");
    if (!text) state.SkipWithError(text.error().c_str());
  }
}
BENCHMARK(BM_TestAll1000HalfClosed)->Unit(benchmark::kMillisecond)->UseRealTime();

// A URL-list feed of 1,000 trojan servers on hosts "{prefix}{i}.example.com".
std::string feed(const std::string& prefix) {
  std::string out;
  for (int i = 0; i < 1'000; ++i) {
    out += fmt::format("trojan://secret{}@{}{}.example.com:443?sni=sni.example.com&type=ws&path=%2Fws#Node+{}\n", i,
                       prefix, i, i);
  }
  return out;
}

// Refreshes of one subscription: `others` hand-added servers stored beside
// it; `fresh_each_time` serves a feed of new hosts at every refresh (all its
// servers new, the previous ones stale), else the same feed again.
void refresh_bench(benchmark::State& state, int others, bool fresh_each_time) {
  Home home;
  CommandApp app;
  server::ServerStore store;
  for (int i = 0; i < others; ++i) store.servers.push_back(make(i));
  seed(app, std::move(store));
  subscription::Subscription sub{.id = "sub-1",
                                 .name = "Feed",
                                 .url = "https://feed.example/sub",
                                 .format = "auto",
                                 .last_updated = "",
                                 .auto_update_interval = 24,
                                 .group_tag = ""};
  if (!subscription::add_subscription(app, sub)) std::abort();
  int round = 0;
  std::string text = feed("node");
  auto fetch = [&](const std::string&, std::uint64_t) -> std::expected<std::string, std::string> { return text; };
  if (!subscription::refresh_subscription(app, sub.id, fetch)) std::abort();
  for (auto _ : state) {
    if (fresh_each_time) {
      state.PauseTiming();
      text = feed(fmt::format("r{}-", ++round));
      state.ResumeTiming();
    }
    auto merged = subscription::refresh_subscription(app, sub.id, fetch);
    if (!merged || merged->size() != 1'000) state.SkipWithError("refresh failed");
  }
}

void BM_RefreshSameFeed(benchmark::State& state) { refresh_bench(state, 0, false); }
void BM_RefreshAllNew(benchmark::State& state) { refresh_bench(state, 0, true); }
void BM_RefreshSameFeedWith9000Others(benchmark::State& state) { refresh_bench(state, 9'000, false); }
BENCHMARK(BM_RefreshSameFeed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefreshAllNew)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefreshSameFeedWith9000Others)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
