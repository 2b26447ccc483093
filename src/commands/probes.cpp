/*
 * Measures servers over the network and writes the results back to the store. Each command works
 * on a copy of the server list, probes without the store, and then applies the outcome by id to
 * the record stored at that time. The commands for many servers share measure_and_store, which
 * feeds finished probes into batches so that results are saved while others still run. A probe
 * that fails is a result too and is stored, except for the URL test.
 */
#include "commands/probes.hpp"

#include <fmt/format.h>

#include "server/manager.hpp"
#include "server/ping.hpp"
#include "server/store.hpp"
#include "server/url_test.hpp"

namespace zentor::commands {
namespace {

std::expected<server::Server, std::string> find_server(const shell::AppHandle& app, const std::string& id) {
  auto list = server::list_servers(app);
  if (!list) return std::unexpected(list.error());
  for (auto& s : *list) {
    // The list is local to this call, so the match can be moved out of it. With a repeated id the
    // first record wins.
    if (s.id == id) return std::move(s);
  }
  return std::unexpected(fmt::format("Server {} not found", id));
}

std::expected<void, std::string> store_outcome(const shell::AppHandle& app, const std::string& id,
                                               const server::ping::Latency& outcome) {
  return server::mutate_server(app, id, [&](server::Server& s) {
    if (outcome) {
      server::set_probe_success(s, *outcome);
    } else {
      server::set_probe_failure(s);
    }
  });
}

// Stores a batch of outcomes in one write, in their order. A probe that threw
// names no server ("unknown"): it is reported, not stored.
std::expected<void, std::string> store_outcomes(const shell::AppHandle& app,
                                                std::span<const server::manager::Outcome> batch) {
  std::vector<std::string> ids;
  // These point into the batch instead of copying it, so they hold only as long as the batch does,
  // which covers the store call below.
  std::vector<const server::ping::Latency*> results;
  for (const auto& [id, outcome] : batch) {
    // All three tests are needed: a real server whose id is "unknown" still gets its ordinary
    // outcomes stored.
    if (id == "unknown" && !outcome && outcome.error().starts_with("Task panicked: ")) continue;
    ids.push_back(id);
    results.push_back(&outcome);
  }
  if (ids.empty()) return {};
  // The index i counts in ids, so ids and results must be filled in step. Example: a batch of a, a
  // thrown probe and b gives ids [a, b], and i = 1 finds b's outcome.
  return server::mutate_servers(app, ids, [&](server::Server& s, std::size_t i) {
    if (*results[i]) {
      server::set_probe_success(s, **results[i]);
    } else {
      server::set_probe_failure(s);
    }
  });
}

// Measures every server and stores the outcomes in completion order, in
// batches while the probes run (see OutcomeBatches); the first failing store
// ends the command with its text once the probes have ended.
std::expected<std::vector<server::manager::Outcome>, std::string> measure_and_store(
    const shell::AppHandle& app, const std::vector<server::Server>& servers, const server::ping::Network* network) {
  server::manager::OutcomeBatches batches(
      [&](std::span<const server::manager::Outcome> batch) { return store_outcomes(app, batch); });
  auto outcomes = server::manager::test_all_servers(
      servers, server::manager::kTestConcurrency, server::ping::kPingTimeoutMs,
      [network](const std::string& host, std::uint16_t port, std::uint64_t timeout_ms) {
        return server::ping::tcp_ping(host, port, timeout_ms, network);
      },
      [&](std::span<const server::manager::Outcome> ended) { batches.add(ended); });
  // Must follow the end of all probes, as it closes the batches and reports a failed store. The
  // outcomes are returned only if storing went well.
  if (auto stored = batches.finish(); !stored) return std::unexpected(stored.error());
  return outcomes;
}

}  // namespace

json::Ordered to_json(const ServerTestResult& result) {
  json::Ordered out = json::Ordered::object();
  out["id"] = result.id;
  out["latency"] = result.latency ? json::Ordered(*result.latency) : json::Ordered(nullptr);
  out["error"] = result.error ? json::Ordered(*result.error) : json::Ordered(nullptr);
  return out;
}

Reply ping_server_command(const Call& call) {
  auto id = arg_string(call, "id");
  if (!id) return std::unexpected(id.error());
  auto found = find_server(call.app, *id);
  if (!found) return std::unexpected(found.error());
  const auto outcome = server::ping::tcp_ping(found->address, found->port, server::ping::kPingTimeoutMs,
                                              call.services.seams.network.get());
  // The outcome is stored before it is checked, so a failed ping also reaches the record before
  // its error is replied.
  if (auto stored = store_outcome(call.app, *id, outcome); !stored) return std::unexpected(stored.error());
  if (!outcome) return std::unexpected(outcome.error());
  return json::Ordered(*outcome);
}

Reply url_test_server_command(const Call& call) {
  auto id = arg_string(call, "id");
  if (!id) return std::unexpected(id.error());
  auto port = arg_u16(call, "proxyPort");
  if (!port) return std::unexpected(port.error());
  auto found = find_server(call.app, *id);
  if (!found) return std::unexpected(found.error());
  auto latency = server::url_test::url_test(server::url_test::target(call.services.seams.url_test_target),
                                            server::url_test::kTimeoutMs, *port);
  // Leaving here keeps the url_test_latency of an earlier success.
  if (!latency) return std::unexpected(latency.error());
  auto stored = server::mutate_server(call.app, *id,
                                      [&](server::Server& s) { server::set_url_test_latency(s, *latency); });
  if (!stored) return std::unexpected(stored.error());
  return json::Ordered(*latency);
}

Reply test_all_servers_command(const Call& call) {
  auto servers = server::list_servers(call.app);
  if (!servers) return std::unexpected(servers.error());
  auto outcomes = measure_and_store(call.app, *servers, call.services.seams.network.get());
  if (!outcomes) return std::unexpected(outcomes.error());
  json::Ordered reply = json::Ordered::array();
  for (const auto& [id, outcome] : *outcomes) {
    // Both values start absent and one is filled in: a 42 ms ping gives latency 42 and a null
    // error.
    ServerTestResult r{id, std::nullopt, std::nullopt};
    if (outcome) {
      r.latency = *outcome;
    } else {
      r.error = outcome.error();
    }
    reply.push_back(to_json(r));
  }
  return reply;
}

Reply auto_select_server_command(const Call& call) {
  auto servers = server::list_servers(call.app);
  if (!servers) return std::unexpected(servers.error());
  // One measured server is enough to skip the probing. none_of is also true for an empty list,
  // which is why emptiness is tested separately below.
  const bool none_measured = std::ranges::none_of(*servers, [](const server::Server& s) { return s.ping.has_value(); });
  if (!servers->empty() && none_measured) {
    if (auto measured = measure_and_store(call.app, *servers, call.services.seams.network.get()); !measured) {
      return std::unexpected(measured.error());
    }
    // The measuring changed the stored records, not this copy, which still has no pings; without a
    // second read the choice would ignore the new results.
    servers = server::list_servers(call.app);
    if (!servers) return std::unexpected(servers.error());
  }
  // An empty list comes straight here, and the error text for it is made by this call.
  auto best = server::manager::auto_select_best(*servers);
  if (!best) return std::unexpected(best.error());
  return server::to_json(*best);
}

}  // namespace zentor::commands
