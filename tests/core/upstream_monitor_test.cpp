#include "core/upstream_monitor.hpp"

#include <gtest/gtest.h>

#include "monitor_settle.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace zentor::core::upstream_monitor {
namespace {

using std::chrono::seconds;
using Payloads = std::vector<nlohmann::json>;

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset(app_, false);
    app_.clear_events();
  }
  void TearDown() override { testing::settle_upstream_monitor(app_, clock_); }

  Payloads statuses() const { return app_.payloads("upstream-status-changed"); }
  void fail(int times = 1) {
    for (int i = 0; i < times; ++i) note_outbound_failure(app_);
  }
  void succeed(int times = 1) {
    for (int i = 0; i < times; ++i) note_outbound_success(app_);
  }
  // Lets the sleeping recovery watcher take one wake.
  void wake_watcher() {
    ASSERT_TRUE(testing::wait_for([&] { return clock_.sleepers() == 1; }));
    clock_.advance(kWatcherPeriod);
  }

  testing::TestApp app_;
  testing::FakeClock clock_{testing::FakeClock::Sleeps::Block};
};

TEST_F(MonitorTest, ThreeFailuresInTheWindowGiveExactlyOneDown) {
  log::Capture capture;
  fail();
  clock_.advance(seconds(10));
  fail();
  clock_.advance(seconds(10));
  EXPECT_TRUE(statuses().empty());
  fail();
  EXPECT_EQ(statuses(), Payloads{"down"});
  EXPECT_TRUE(is_down());
  fail();  // a fourth while down sends nothing
  EXPECT_EQ(statuses(), Payloads{"down"});
  int status_records = 0;
  for (const auto& r : capture.records()) {
    if (r.message.starts_with("[upstream-monitor] status -> ")) {
      ++status_records;
      EXPECT_EQ(r.message, "[upstream-monitor] status -> down");
      EXPECT_EQ(r.level, log::Level::Info);
    }
  }
  EXPECT_EQ(status_records, 1);
}

TEST_F(MonitorTest, WindowEdges) {
  fail();
  clock_.advance(seconds(31));  // the first has left the window
  fail(2);
  EXPECT_TRUE(statuses().empty());

  reset(app_, false);
  fail();
  clock_.advance(seconds(30));  // exactly 30 s old still counts
  fail(2);
  EXPECT_EQ(statuses(), Payloads{"down"});
}

TEST_F(MonitorTest, GraceDropsEarlyFailuresOnly) {
  reset(app_, true);
  clock_.advance(seconds(2));
  fail(3);
  EXPECT_TRUE(statuses().empty());
  clock_.advance(seconds(4));  // 6 s after the reset
  fail(2);
  EXPECT_TRUE(statuses().empty());  // the three in the grace period were dropped
  fail();
  EXPECT_EQ(statuses(), Payloads{"down"});
}

TEST_F(MonitorTest, SuccessStreakRecoversAndAFailureBreaksIt) {
  fail(3);
  succeed(4);
  fail();
  succeed();
  EXPECT_TRUE(is_down());
  EXPECT_EQ(statuses(), Payloads{"down"});
  succeed(4);  // five since the failure
  EXPECT_FALSE(is_down());
  EXPECT_EQ(statuses(), (Payloads{"down", "ok"}));
  succeed(10);  // ignored while ok
  EXPECT_EQ(statuses(), (Payloads{"down", "ok"}));
}

TEST_F(MonitorTest, WatcherRecoversBetweenThirtyAndThirtyFiveSecondsAfterTheLastFailure) {
  fail(3);
  auto last_failure = clock_.now();
  for (int wake = 1; wake <= 6; ++wake) {
    wake_watcher();
    ASSERT_TRUE(testing::wait_for([&] { return clock_.sleepers() == 1; }));  // went back to sleep
    EXPECT_EQ(statuses(), Payloads{"down"}) << "wake " << wake;
  }
  wake_watcher();
  ASSERT_TRUE(testing::wait_for([&] { return statuses().size() == 2; }));
  EXPECT_EQ(statuses(), (Payloads{"down", "ok"}));
  auto after = clock_.now() - last_failure;
  EXPECT_GT(after, seconds(30));
  EXPECT_LE(after, seconds(35));
  runtime::wait_idle();  // the watcher has ended
  EXPECT_EQ(clock_.sleepers(), 0u);
}

TEST_F(MonitorTest, ResetWhileDownSendsOkAndStopsTheWatcher) {
  reset(app_, false);
  EXPECT_TRUE(statuses().empty());  // reset while ok: no event
  fail(3);
  ASSERT_TRUE(testing::wait_for([&] { return clock_.sleepers() == 1; }));
  reset(app_, true);
  EXPECT_EQ(statuses(), (Payloads{"down", "ok"}));
  clock_.advance(seconds(40));  // the stale watcher wakes and ends quietly
  runtime::wait_idle();
  EXPECT_EQ(statuses(), (Payloads{"down", "ok"}));
  EXPECT_FALSE(is_down());
}

TEST(NoRecentFailures, WindowAndFuturePoints) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(2);
  EXPECT_TRUE(no_recent_failures({}, now));
  EXPECT_TRUE(no_recent_failures({now - seconds(31)}, now));
  EXPECT_FALSE(no_recent_failures({now - seconds(31), now - seconds(30)}, now));
  EXPECT_FALSE(no_recent_failures({now + seconds(100)}, now));
}

}  // namespace
}  // namespace zentor::core::upstream_monitor
