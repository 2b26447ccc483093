#include <gtest/gtest.h>

#include <deque>

#include "core/traffic.hpp"
#include "support/sandbox.hpp"
#include "utils/log.hpp"

namespace zentor::core::traffic {
namespace {

using std::chrono::seconds;

// A scripted connection: each step is what one tick finds (the state and, when
// Connected, the poll's outcome). When the script runs out the state reads Stop.
struct Script {
  struct Step {
    TickState state = TickState::Poll;
    bool ok = false;
    TrafficResponse sample{};
    std::function<void()> during_poll;  // runs inside the poll (a connect, say)
  };
  std::deque<Step> steps;
  std::vector<TrafficResponse> samples;
  int give_ups = 0;
  int polls = 0;

  void add(int n, TickState state, bool ok = false, TrafficResponse sample = {}) {
    for (int i = 0; i < n; ++i) steps.push_back({state, ok, sample, nullptr});
  }

  PollerHooks hooks() {
    return PollerHooks{
        [this] { return steps.empty() ? TickState::Stop : steps.front().state; },
        [this]() -> std::expected<TrafficResponse, std::string> {
          ++polls;
          auto step = steps.front();
          steps.pop_front();
          if (step.during_poll) step.during_poll();
          if (!step.ok) return std::unexpected(std::string("refused"));
          return step.sample;
        },
        [this](const TrafficResponse& s) { samples.push_back(s); },
        [this] { ++give_ups; },
    };
  }
  // Skip ticks do not reach poll(): drop them as the state is read.
  PollerHooks hooks_with_skips() {
    auto h = hooks();
    h.state = [this] {
      while (!steps.empty() && steps.front().state == TickState::Skip) {
        steps.pop_front();
        return TickState::Skip;
      }
      return steps.empty() ? TickState::Stop : steps.front().state;
    };
    return h;
  }
};

TEST(TrafficPoller, TenthFailureInARowGivesUpOnce) {
  testing::FakeClock clock;
  log::Capture capture;
  Script script;
  script.add(12, TickState::Poll);
  run_poller(supersede_pollers(), script.hooks());
  EXPECT_EQ(script.polls, 10);
  EXPECT_EQ(script.give_ups, 1);
  EXPECT_TRUE(script.samples.empty());
  EXPECT_TRUE(capture.contains("Traffic poll failed 10 times in a row — sing-box likely dead"));
  EXPECT_EQ(clock.slept(), seconds(9));  // first tick at once, then one per second
}

TEST(TrafficPoller, SuccessesAndConnectingTicksRestartTheCount) {
  testing::FakeClock clock;
  Script script;
  script.add(9, TickState::Poll);
  script.add(1, TickState::Poll, true, {10, 20});
  script.add(9, TickState::Poll);
  script.add(1, TickState::Skip);  // a server switch
  script.add(9, TickState::Poll);
  run_poller(supersede_pollers(), script.hooks_with_skips());
  EXPECT_EQ(script.give_ups, 0);
  EXPECT_EQ(script.samples, (std::vector<TrafficResponse>{TrafficResponse{10, 20}}));
  EXPECT_EQ(script.polls, 28);

  Script more;
  more.add(9, TickState::Poll);
  more.add(1, TickState::Skip);
  more.add(10, TickState::Poll);
  run_poller(supersede_pollers(), more.hooks_with_skips());
  EXPECT_EQ(more.give_ups, 1);
}

TEST(TrafficPoller, StopStateEndsWithoutSending) {
  testing::FakeClock clock;
  Script script;
  script.add(3, TickState::Poll, true, {1, 2});
  script.add(1, TickState::Stop);
  script.add(5, TickState::Poll, true, {9, 9});
  run_poller(supersede_pollers(), script.hooks());
  EXPECT_EQ(script.samples.size(), 3u);
  EXPECT_EQ(script.polls, 3);
}

TEST(TrafficPoller, NewerConnectionSupersedesBeforeCountingOrGivingUp) {
  testing::FakeClock clock;
  Script script;
  script.add(2, TickState::Poll, true, {5, 5});
  script.steps.push_back({TickState::Poll, true, {7, 7}, [] { supersede_pollers(); }});
  script.add(5, TickState::Poll, true, {8, 8});
  run_poller(supersede_pollers(), script.hooks());
  EXPECT_EQ(script.samples.size(), 2u);  // the sample read across the new connect is dropped

  Script failing;
  failing.add(9, TickState::Poll);
  failing.steps.push_back({TickState::Poll, false, {}, [] { supersede_pollers(); }});
  run_poller(supersede_pollers(), failing.hooks());
  EXPECT_EQ(failing.give_ups, 0);

  Script old;
  old.add(3, TickState::Poll, true, {1, 1});
  auto stale = supersede_pollers();
  supersede_pollers();
  run_poller(stale, old.hooks());
  EXPECT_EQ(old.polls, 0);
}

TEST(TrafficPoller, SlowPollsKeepTheFixedSchedule) {
  testing::FakeClock clock;
  Script script;
  for (int i = 0; i < 4; ++i) {
    script.steps.push_back(
        {TickState::Poll, true, {1, 1}, [&clock] { clock.advance(std::chrono::milliseconds(2500)); }});
  }
  run_poller(supersede_pollers(), script.hooks());
  // Ticks due at 0, 1, 2, 3 s: each poll takes 2.5 s, so no tick needs a sleep.
  EXPECT_EQ(clock.slept(), seconds(0));
  EXPECT_EQ(script.samples.size(), 4u);
}

}  // namespace
}  // namespace zentor::core::traffic
