#include "server/manager.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/sandbox.hpp"

namespace zentor::server::manager {
namespace {

Server make(const std::string& id, std::optional<std::uint64_t> ping = std::nullopt) {
  Server s;
  s.id = id;
  s.address = id + ".test";
  s.port = 1;
  s.ping = ping;
  return s;
}

// A probe that blocks until released, counting how many run at once.
struct GatedProbe {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int released = 0;  // probes allowed to end
  int ended = 0;

  Probe probe() {
    return [this](const std::string& host, std::uint16_t, std::uint64_t timeout) -> ping::Latency {
      std::unique_lock lock(mutex);
      EXPECT_EQ(timeout, 5000u);
      most = std::max(most, ++running);
      changed.notify_all();
      changed.wait(lock, [&] { return ended < released; });
      ++ended;
      --running;
      changed.notify_all();
      if (host.starts_with("bad")) return std::unexpected("Connection timed out");
      return 7;
    };
  }
  void release(int n) {
    std::lock_guard lock(mutex);
    released += n;
    changed.notify_all();
  }
  int now_running() {
    std::lock_guard lock(mutex);
    return running;
  }
};

TEST(TestAll, NeverMoreThanTheConcurrencyAtOnce) {
  std::vector<Server> servers;
  for (int i = 0; i < 25; ++i) servers.push_back(make((i % 5 == 0 ? "bad" : "s") + std::to_string(i)));
  GatedProbe gate;
  std::vector<Outcome> outcomes;
  std::thread runner([&] { outcomes = test_all_servers(servers, 10, 5000, gate.probe()); });
  ASSERT_TRUE(testing::wait_for([&] { return gate.now_running() == 10; }));
  // Let them end a few at a time; every freed permit lets exactly one more in.
  for (int round = 0; round < 5; ++round) {
    gate.release(3);
    ASSERT_TRUE(testing::wait_for([&] {
      std::lock_guard lock(gate.mutex);
      return gate.ended == 3 * (round + 1) && gate.running == std::min(10, 25 - gate.ended);
    }));
  }
  gate.release(25);
  runner.join();
  EXPECT_EQ(gate.most, 10);
  ASSERT_EQ(outcomes.size(), 25u);
  std::set<std::string> ids;
  for (const auto& [id, outcome] : outcomes) {
    ids.insert(id);
    if (id.starts_with("bad")) {
      EXPECT_EQ(outcome.error(), "Connection timed out");
    } else {
      EXPECT_EQ(outcome.value(), 7u);
    }
  }
  EXPECT_EQ(ids.size(), 25u);
}

TEST(TestAll, CompletionOrderAndFailingTasks) {
  EXPECT_TRUE(test_all_servers({}, 10, 5000, [](auto&, auto, auto) -> ping::Latency { return 1; }).empty());

  // Two at a time. "slow" comes first in the list and ends only once "boom"
  // has begun, which needs the permit that "fast" gives back when it is done:
  // "fast" is listed before "slow" whichever thread runs first.
  std::mutex mutex;
  std::condition_variable cv;
  bool boom_began = false;
  auto probe = [&](const std::string& host, std::uint16_t, std::uint64_t) -> ping::Latency {
    std::unique_lock lock(mutex);
    if (host == "boom.test") {
      boom_began = true;
      cv.notify_all();
      throw std::runtime_error("boom");
    }
    if (host == "slow.test") {
      cv.wait(lock, [&] { return boom_began; });
      return std::unexpected("Connection timed out");
    }
    return 20;
  };
  auto outcomes = test_all_servers({make("slow"), make("fast"), make("boom")}, 2, 5000, probe);
  ASSERT_EQ(outcomes.size(), 3u);
  auto at = [&](const std::string& id) {
    return std::ranges::find_if(outcomes, [&](const Outcome& o) { return o.first == id; }) - outcomes.begin();
  };
  EXPECT_EQ(at("fast"), 0);
  EXPECT_LT(at("fast"), at("slow"));
  EXPECT_EQ(outcomes[at("unknown")].second.error(), "Task panicked: boom");
  EXPECT_EQ(outcomes[at("fast")].second.value(), 20u);
  EXPECT_EQ(outcomes[at("slow")].second.error(), "Connection timed out");
}

TEST(TestAll, ProgressHearsEveryOutcomeOnceInCompletionOrder) {
  std::vector<Server> servers;
  for (int i = 0; i < 25; ++i) servers.push_back(make((i % 3 == 0 ? "bad" : "ok") + std::to_string(i)));
  std::vector<Outcome> heard;
  auto outcomes = test_all_servers(
      servers, 4, 5000,
      [](const std::string& host, std::uint16_t, std::uint64_t) -> ping::Latency {
        if (host.starts_with("bad")) return std::unexpected("Connection refused");
        return 3;
      },
      [&](std::span<const Outcome> ended) { heard.insert(heard.end(), ended.begin(), ended.end()); });
  ASSERT_EQ(outcomes.size(), 25u);
  EXPECT_EQ(heard, outcomes);
}

// Batches by the process clock: nothing before the interval has passed since
// the start or the last batch, then everything pending in arrival order;
// time alone (an empty call) is enough; the rest at the end.
TEST(OutcomeBatches, OneBatchPerIntervalAndTheRestAtTheEnd) {
  using std::chrono::milliseconds;
  testing::FakeClock clock;
  std::vector<std::vector<std::string>> stored;
  OutcomeBatches batches([&](std::span<const Outcome> batch) -> std::expected<void, std::string> {
    stored.emplace_back();
    for (const auto& o : batch) stored.back().push_back(o.first);
    return {};
  });
  auto add = [&](std::initializer_list<const char*> ids) {
    std::vector<Outcome> ended;
    for (const char* id : ids) ended.push_back({id, 1});
    batches.add(ended);
  };
  using Batches = std::vector<std::vector<std::string>>;
  add({"a"});
  clock.advance(milliseconds(249));
  add({"b", "c"});
  EXPECT_TRUE(stored.empty());
  clock.advance(milliseconds(1));
  add({"d"});
  EXPECT_EQ(stored, (Batches{{"a", "b", "c", "d"}}));
  clock.advance(milliseconds(100));
  add({"e"});
  clock.advance(milliseconds(150));
  add({});
  EXPECT_EQ(stored, (Batches{{"a", "b", "c", "d"}, {"e"}}));
  clock.advance(milliseconds(1000));
  add({});  // nothing pending: nothing stored
  add({"f"});
  add({"g"});
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored.back(), (std::vector<std::string>{"f"}));
  EXPECT_TRUE(batches.finish());
  EXPECT_EQ(stored, (Batches{{"a", "b", "c", "d"}, {"e"}, {"f"}, {"g"}}));
  EXPECT_TRUE(batches.finish());
  EXPECT_EQ(stored.size(), 4u) << "nothing pending, nothing stored";
}

TEST(OutcomeBatches, TheFirstFailingStoreEndsTheStoring) {
  testing::FakeClock clock;
  int calls = 0;
  OutcomeBatches batches([&](std::span<const Outcome>) -> std::expected<void, std::string> {
    ++calls;
    return std::unexpected("Server x not found");
  });
  std::vector<Outcome> one{{"x", 1}};
  clock.advance(kStoreInterval);
  batches.add(one);
  clock.advance(kStoreInterval);
  batches.add(one);
  EXPECT_EQ(batches.finish().error(), "Server x not found");
  EXPECT_EQ(calls, 1);
}

TEST(AutoSelect, Choice) {
  struct Case {
    std::string name;
    std::vector<Server> servers;
    std::string chosen;
  };
  const Case cases[] = {
      {"lowest, first among equals", {make("a", 80), make("b", 40), make("c", 40), make("d")}, "b"},
      {"none measured", {make("a"), make("b")}, "a"},
      {"unmeasured ignored", {make("a"), make("b", 90)}, "b"},
      {"zero counts", {make("a", 5), make("b", 0)}, "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_select_best(c.servers).value().id, c.chosen) << c.name;
  EXPECT_EQ(auto_select_best({}).error(), "No servers available");
}

}  // namespace
}  // namespace zentor::server::manager
