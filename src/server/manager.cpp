#include "server/manager.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <semaphore>

#include <fmt/format.h>

#include "utils/runtime.hpp"

namespace zentor::server::manager {
namespace {

// What the probe tasks share with the runner; each task keeps it alive.
struct Run {
  explicit Run(std::ptrdiff_t permits) : permits(permits) {}
  std::counting_semaphore<> permits;
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<Outcome> outcomes;
};

}  // namespace

std::vector<Outcome> test_all_servers(const std::vector<Server>& servers, std::size_t concurrency,
                                      std::uint64_t timeout_ms, const Probe& probe) {
  if (servers.empty()) return {};
  const auto permits = static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(concurrency, 1, 1 << 20));
  auto run = std::make_shared<Run>(permits);
  for (const auto& server : servers) {
    // The permit is taken before the task starts, so waiting servers hold no
    // worker thread; the task gives it back when its probe ends.
    run->permits.acquire();
    runtime::spawn([run, probe, id = server.id, address = server.address, port = server.port, timeout_ms] {
      Outcome outcome;
      try {
        outcome = {id, probe(address, port, timeout_ms)};
      } catch (const std::exception& e) {
        outcome = {"unknown", std::unexpected(fmt::format("Task panicked: {}", e.what()))};
      } catch (...) {
        outcome = {"unknown", std::unexpected(std::string("Task panicked: unknown failure"))};
      }
      // The outcome is recorded before the permit is given back, under the
      // run's lock: a probe that starts on the freed permit (and any probe that
      // ends after it) is listed later, so the list is in completion order.
      std::lock_guard lock(run->mutex);
      run->outcomes.push_back(std::move(outcome));
      run->permits.release();
      run->finished.notify_all();
    });
  }
  std::unique_lock lock(run->mutex);
  run->finished.wait(lock, [&] { return run->outcomes.size() == servers.size(); });
  return std::move(run->outcomes);
}

std::expected<Server, std::string> auto_select_best(const std::vector<Server>& servers) {
  if (servers.empty()) return std::unexpected("No servers available");
  const Server* best = nullptr;
  for (const auto& s : servers) {
    if (s.ping && (best == nullptr || *s.ping < *best->ping)) best = &s;
  }
  return best != nullptr ? *best : servers.front();
}

}  // namespace zentor::server::manager
