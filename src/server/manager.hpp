// Measuring many servers at once and choosing the fastest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "server/ping.hpp"
#include "server/server.hpp"

namespace zentor::server::manager {

// How many probes test-all and auto-select run at once.
inline constexpr std::size_t kTestConcurrency = 10;
// Test-all stores its results at most once per this interval while probes
// run, and once at the end: a crash loses at most this much of them.
inline constexpr std::chrono::milliseconds kStoreInterval{250};

// A server's id and its probe's latency or error text. The id "unknown" with
// "Task panicked: {}" stands for a probe that threw instead of answering.
using Outcome = std::pair<std::string, ping::Latency>;

// The probe the runner calls for each server: ping::tcp_ping over the
// services' network in the product.
using Probe = std::function<ping::Latency(const std::string& host, std::uint16_t port, std::uint64_t timeout_ms)>;

// Told on the runner's own thread, outside every lock, of the outcomes that
// ended since it was last told, in completion order; also told of none when
// kStoreInterval passes with no probe ending, so it may act on time alone.
using Progress = std::function<void(std::span<const Outcome> ended)>;

// Probes every server on the runtime, at most `concurrency` (at least 1) at
// once, servers taking their turn in list order; blocks until all have ended
// and returns one outcome per server in the order the probes finished. Holds
// no lock and stores nothing; `progress`, when given, hears of the outcomes as
// they come.
std::vector<Outcome> test_all_servers(const std::vector<Server>& servers, std::size_t concurrency,
                                      std::uint64_t timeout_ms, const Probe& probe, const Progress& progress = {});

// Gathers outcomes as they end and stores them in batches, each batch in
// completion order: a batch when kStoreInterval has passed (by the process
// clock) since the last one was stored (or since the start), and whatever
// remains at `finish`. The first failing store ends the storing: later
// outcomes are dropped and `finish` returns its text. Used from one thread.
class OutcomeBatches {
 public:
  using Store = std::function<std::expected<void, std::string>(std::span<const Outcome> batch)>;
  explicit OutcomeBatches(Store store);
  void add(std::span<const Outcome> ended);
  std::expected<void, std::string> finish();

 private:
  void flush();
  Store store_;
  std::vector<Outcome> pending_;
  std::chrono::steady_clock::time_point last_;
  std::expected<void, std::string> result_;
};

// The server with the smallest ping (the first in list order among equals);
// the first server when none has a ping; "No servers available" for none.
std::expected<Server, std::string> auto_select_best(const std::vector<Server>& servers);

}  // namespace zentor::server::manager
