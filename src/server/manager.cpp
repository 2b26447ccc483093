#include "server/manager.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "utils/clock.hpp"
#include "utils/runtime.hpp"

namespace zentor::server::manager {
namespace {

struct Target {
  std::string id;
  std::string address;
  std::uint16_t port;
};

// What the probe tasks share with the runner; each task keeps it alive.
struct Run {
  std::vector<Target> targets;
  std::uint64_t timeout_ms = 0;
  Probe probe;
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<Outcome> outcomes;  // guarded by mutex, in completion order
  std::size_t next = 0;           // guarded by mutex: the next target to start
};

Outcome probe_one(const Run& run, const Target& target) {
  try {
    return {target.id, run.probe(target.address, target.port, run.timeout_ms)};
  } catch (const std::exception& e) {
    return {"unknown", std::unexpected(fmt::format("Task panicked: {}", e.what()))};
  } catch (...) {
    return {"unknown", std::unexpected(std::string("Task panicked: unknown failure"))};
  }
}

// Each ended probe starts the next waiting target, so no more than the first
// batch of tasks ever run at once and waiting servers hold no worker thread.
void start(const std::shared_ptr<Run>& run, std::size_t index) {
  runtime::spawn([run, index] {
    Outcome outcome = probe_one(*run, run->targets[index]);
    std::optional<std::size_t> following;
    {
      // The outcome is recorded before the next probe starts: a probe that
      // starts on the freed place (and any probe that ends after it) is
      // listed later, so the list is in completion order.
      std::lock_guard lock(run->mutex);
      run->outcomes.push_back(std::move(outcome));
      if (run->next < run->targets.size()) following = run->next++;
    }
    run->ended.notify_all();
    if (following) start(run, *following);
  });
}

}  // namespace

std::vector<Outcome> test_all_servers(const std::vector<Server>& servers, std::size_t concurrency,
                                      std::uint64_t timeout_ms, const Probe& probe, const Progress& progress) {
  if (servers.empty()) return {};
  auto run = std::make_shared<Run>();
  run->targets.reserve(servers.size());
  for (const auto& s : servers) run->targets.push_back({s.id, s.address, s.port});
  run->timeout_ms = timeout_ms;
  run->probe = probe;
  const std::size_t first = std::min(std::max<std::size_t>(concurrency, 1), servers.size());
  {
    std::lock_guard lock(run->mutex);
    run->next = first;
  }
  for (std::size_t i = 0; i < first; ++i) start(run, i);

  std::size_t told = 0;
  std::unique_lock lock(run->mutex);
  while (told < servers.size()) {
    const auto some_ended = [&] { return run->outcomes.size() > told; };
    if (!progress) {
      run->ended.wait(lock, some_ended);
      told = run->outcomes.size();
      continue;
    }
    run->ended.wait_for(lock, kStoreInterval, some_ended);
    std::vector<Outcome> ended(run->outcomes.begin() + static_cast<std::ptrdiff_t>(told), run->outcomes.end());
    told = run->outcomes.size();
    lock.unlock();
    progress(ended);
    lock.lock();
  }
  return std::move(run->outcomes);
}

OutcomeBatches::OutcomeBatches(Store store) : store_(std::move(store)), last_(zentor::clock().now()) {}

void OutcomeBatches::add(std::span<const Outcome> ended) {
  if (!result_) return;
  pending_.insert(pending_.end(), ended.begin(), ended.end());
  if (!pending_.empty() && zentor::clock().now() - last_ >= kStoreInterval) flush();
}

std::expected<void, std::string> OutcomeBatches::finish() {
  if (result_ && !pending_.empty()) flush();
  return result_;
}

void OutcomeBatches::flush() {
  result_ = store_(pending_);
  pending_.clear();
  last_ = zentor::clock().now();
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
