/*
 * Drives the connection-state listener with state names, either emitted through a TestApp or
 * passed to it directly, and compares the grace flags that reach services.upstream_reset with the
 * expected sequence. A recorder installs itself as that callback and notes the flag and the app of
 * each call. The listener remembers earlier states, so the table test builds a new app, services
 * and recorder for each row.
 */
#include "shell/connection_listener.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "support/test_app.hpp"

namespace zentor::shell {
namespace {

// Records every reset the listener asks of the services.
class RecordingReset {
 public:
  // The callback captures this and stays in services, so the recorder has to be alive at each
  // later emit.
  explicit RecordingReset(core::Services& services) {
    services.upstream_reset = [this](host::Host& app, bool grace) {
      std::lock_guard lock(mutex_);
      calls_.push_back(grace);
      apps_.push_back(&app);
    };
  }
  std::vector<bool> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<host::Host*> apps() const {
    std::lock_guard lock(mutex_);
    return apps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<bool> calls_;
  std::vector<host::Host*> apps_;
};

TEST(ConnectionStateListener, ResetsTheMonitorWithGraceOnlyAcrossASwitch) {
  struct Case {
    std::vector<const char*> states;
    std::vector<bool> resets;  // the grace flag of each reset, in order
  };
  // In row one the second Connecting follows Connected directly, which is a switch, so the next
  // Connected resets with true. Error resets with false and ends the switch. Names match by case:
  // "connected" does nothing.
  const Case cases[] = {
      {{"Connecting", "Connected", "Connecting", "Connected"}, {false, true}},
      {{"Connecting", "Connected", "Disconnecting", "Disconnected", "Connecting", "Connected"}, {false, false, false}},
      {{"Connected", "Error", "Connected"}, {false, false, false}},
      {{"Error", "Connected", "Connected"}, {false, false, true}},
      {{"Disconnecting", "Connecting", "connected", "Whatever"}, {}},
  };
  for (const auto& c : cases) {
    testing::TestApp app;
    core::Services services(app);
    RecordingReset recording(services);
    register_connection_state_listener(app, services);
    for (const char* state : c.states) app.emit("connection-state-changed", state);
    EXPECT_EQ(recording.calls(), c.resets) << c.states.size();
    for (auto* a : recording.apps()) EXPECT_EQ(a, &app);
  }
}

TEST(ConnectionStateListener, StripsEveryQuoteAroundThePayload) {
  testing::TestApp app;
  core::Services services(app);
  RecordingReset recording(services);
  ConnectionStateListener listener(app, services);
  listener("\"\"Connected\"\"");
  listener("Connected");
  // A lone quote strips to an empty state, which asks for no reset.
  listener("\"");
  EXPECT_EQ(recording.calls(), (std::vector<bool>{false, true}));
}

// Without a reset to call the listener still follows the states: a reset
// installed later sees the switch that began meanwhile.
TEST(ConnectionStateListener, FollowsTheStatesWhileNoResetIsInstalled) {
  testing::TestApp app;
  core::Services services(app);
  services.upstream_reset = nullptr;
  register_connection_state_listener(app, services);
  app.emit("connection-state-changed", "Connected");
  app.emit("connection-state-changed", "Connecting");
  // The listener has already seen Connected and then Connecting, so the only recorded reset is
  // true.
  RecordingReset recording(services);
  app.emit("connection-state-changed", "Connected");
  EXPECT_EQ(recording.calls(), std::vector<bool>{true});
}

}  // namespace
}  // namespace zentor::shell
