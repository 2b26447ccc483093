// Command bodies that measure servers and store what they found: ping_server,
// url_test_server, test_all_servers, auto_select_server. All are task
// commands: they block on the network, never while holding the servers lock
// (each store is one locked change of its own).
//
// ping_server {"id"}: the direct TCP ping (5000 ms) of that server; stores the
//   latency with "available", or no ping with "unavailable", and replies the
//   latency or the probe's error text (a failed store's text wins).
// url_test_server {"id", "proxyPort"}: the URL test through that local SOCKS5
//   port; stores url_test_latency only on success; replies the latency.
// test_all_servers {}: pings every server, ten at a time, stores the outcomes
//   in completion order, in batches while the probes run (at most one write of
//   "servers.json" per 250 ms and one at the end, so a crash loses at most the
//   last 250 ms of results); the first failing store ends the command with its
//   text once the probes have ended, stores before it staying. Replies one
//   ServerTestResult per outcome in completion order.
// auto_select_server {}: when no server has a ping yet, measures them all as
//   test_all_servers does; then replies the server with the lowest ping (the
//   first server when none has one), or "No servers available". Nothing else is
//   stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/router.hpp"

namespace zentor::commands {

// One entry of the test_all_servers reply; exactly one of latency and error is set.
struct ServerTestResult {
  std::string id;
  std::optional<std::uint64_t> latency;
  std::optional<std::string> error;
};
// {"id", "latency", "error"}, absent values as null.
json::Ordered to_json(const ServerTestResult& result);

Reply ping_server_command(const Call& call);
Reply url_test_server_command(const Call& call);
Reply test_all_servers_command(const Call& call);
Reply auto_select_server_command(const Call& call);

}  // namespace zentor::commands
