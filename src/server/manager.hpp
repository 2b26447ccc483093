// Measuring many servers at once and choosing the fastest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/ping.hpp"
#include "server/server.hpp"

namespace zentor::server::manager {

// How many probes test-all and auto-select run at once.
inline constexpr std::size_t kTestConcurrency = 10;

// A server's id and its probe's latency or error text. The id "unknown" with
// "Task panicked: {}" stands for a probe that threw instead of answering.
using Outcome = std::pair<std::string, ping::Latency>;

// The probe the runner calls for each server: ping::tcp_ping in the product.
using Probe = std::function<ping::Latency(const std::string& host, std::uint16_t port, std::uint64_t timeout_ms)>;

// Probes every server on the runtime, at most `concurrency` (at least 1) at
// once, servers taking their turn in list order; blocks until all have ended
// and returns one outcome per server in the order the probes finished. Holds
// no lock and stores nothing.
std::vector<Outcome> test_all_servers(const std::vector<Server>& servers, std::size_t concurrency,
                                      std::uint64_t timeout_ms, const Probe& probe = ping::tcp_ping);

// The server with the smallest ping (the first in list order among equals);
// the first server when none has a ping; "No servers available" for none.
std::expected<Server, std::string> auto_select_best(const std::vector<Server>& servers);

}  // namespace zentor::server::manager
