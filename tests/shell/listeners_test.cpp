/*
 * Tests the listeners and states the shell registers on an app: the connection-state listener, the
 * log and stats states, and the stored app handle. Resets go through one process-wide callback set
 * by set_upstream_reset, not through an object the test owns. The recorder therefore installs
 * itself on construction and clears the callback on destruction, so that one test's recorder is
 * not called from the next.
 */
#include "shell/listeners.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "core/logs.hpp"
#include "core/stats.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "utils/log.hpp"

namespace zentor::shell {
namespace {

// Records every reset the listener asks for; restores the seam afterwards.
class RecordingReset {
 public:
  RecordingReset() {
    set_upstream_reset([this](AppHandle& app, bool grace) {
      std::lock_guard lock(mutex_);
      calls_.push_back(grace);
      apps_.push_back(&app);
    });
  }
  // The callback holds this, so it must be cleared before the vectors it writes to are gone.
  ~RecordingReset() { set_upstream_reset(nullptr); }
  std::vector<bool> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<AppHandle*> apps() const {
    std::lock_guard lock(mutex_);
    return apps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> calls_;
  std::vector<AppHandle*> apps_;
};

TEST(ConnectionStateListener, ResetsTheMonitorWithGraceOnlyAcrossASwitch) {
  struct Case {
    std::vector<const char*> states;
    std::vector<bool> resets;  // the grace flag of each reset, in order
  };
  // In these rows grace is true only when Connected comes after an earlier Connected with no
  // Disconnecting, Disconnected or Error in between.
  const Case cases[] = {
      {{"Connecting", "Connected", "Connecting", "Connected"}, {false, true}},
      {{"Connecting", "Connected", "Disconnecting", "Disconnected", "Connecting", "Connected"}, {false, false, false}},
      {{"Connected", "Error", "Connected"}, {false, false, false}},
      {{"Error", "Connected", "Connected"}, {false, false, true}},
      {{"Disconnecting", "Connecting", "connected", "Whatever"}, {}},
  };
  for (const auto& c : cases) {
    RecordingReset recording;
    testing::TestApp app;
    register_connection_state_listener(app);
    for (const char* state : c.states) app.emit("connection-state-changed", state);
    EXPECT_EQ(recording.calls(), c.resets) << c.states.size();
    for (auto* a : recording.apps()) EXPECT_EQ(a, &app);
  }
}

TEST(ConnectionStateListener, StripsEveryQuoteAroundThePayload) {
  RecordingReset recording;
  testing::TestApp app;
  ConnectionStateListener listener(app);
  listener("\"\"Connected\"\"");
  listener("Connected");
  listener("\"");
  EXPECT_EQ(recording.calls(), (std::vector<bool>{false, true}));
}

TEST(ConnectionStateListener, NoMonitorInstalledDoesNothing) {
  testing::TestApp app;
  register_connection_state_listener(app);
  app.emit("connection-state-changed", "Connected");
  app.emit("connection-state-changed", "Error");
}

class ActivityStatesTest : public testing::SandboxTest {};

TEST_F(ActivityStatesTest, LogThenStatsAreCreatedAndRegistered) {
  std::filesystem::create_directories(sandbox_.data_dir());
  // One stored entry is enough to show that the state was read from disk: a log that started empty
  // would have size 0 below.
  std::ofstream(sandbox_.data_dir() / "logs.json") << R"([{"timestamp":"t","level":"info","message":"m"}])";
  testing::TestApp app;
  // The capture has to exist before the registration, because the order is read from the messages
  // logged while the states load.
  log::Capture capture;
  register_activity_states(app);
  auto logs = app.state<core::LogState>();
  auto stats = app.state<core::StatsState>();
  ASSERT_TRUE(logs && stats);
  EXPECT_EQ(logs->manager.get_logs().size(), 1u);
  std::vector<std::string> order;
  for (const auto& r : capture.records()) {
    // Other records may be logged in between; only the "Loaded" ones decide the order.
    if (r.message.starts_with("Loaded")) order.push_back(r.target);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"zentor_lib::core::logs", "zentor_lib::core::stats"}));

  register_activity_states(app);  // a second registration keeps the first states
  EXPECT_EQ(app.state<core::LogState>(), logs);
}

TEST(AppHandleCell, SetOnce) {
  testing::TestApp first;
  testing::TestApp second;
  store_app_handle(first);
  // The second call is ignored without an error, and the first app stays stored.
  store_app_handle(second);
  EXPECT_EQ(stored_app_handle(), &first);
}

}  // namespace
}  // namespace zentor::shell
