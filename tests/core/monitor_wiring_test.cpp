// The setup hook wires the connection-state listener to the real upstream
// monitor: a new connection resets it plainly, a switch or reload with grace.
#include <gtest/gtest.h>

#include "app.hpp"
#include "core/services.hpp"
#include "core/upstream_monitor.hpp"
#include "monitor_settle.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"

namespace zentor::core {
namespace {

using Payloads = std::vector<nlohmann::json>;

class MonitorWiringTest : public testing::SandboxTest {};

TEST_F(MonitorWiringTest, ConnectionStatesResetTheMonitor) {
  // The monitor's watcher may outlive the test: the handle and the services
  // live for the whole process, as in the program.
  static testing::TestApp app;
  static Services services(app);
  testing::FakeClock clock{testing::FakeClock::Sleeps::Block};
  ASSERT_TRUE(app::setup_app(app, services));
  upstream_monitor::reset(app, false);
  app.clear_events();
  auto fail3 = [&] {
    for (int i = 0; i < 3; ++i) upstream_monitor::note_outbound_failure(app);
  };
  auto statuses = [&] { return app.payloads("upstream-status-changed"); };

  fail3();
  EXPECT_EQ(statuses(), Payloads{"down"});
  app.emit("connection-state-changed", "Connected");  // a fresh connection: no grace
  EXPECT_EQ(statuses(), (Payloads{"down", "ok"}));

  app.emit("connection-state-changed", "Connecting");  // a switch: the next Connected opens a grace period
  app.emit("connection-state-changed", "Connected");
  clock.advance(std::chrono::seconds(2));
  fail3();
  EXPECT_EQ(statuses(), (Payloads{"down", "ok"}));
  clock.advance(std::chrono::seconds(4));
  fail3();
  EXPECT_EQ(statuses(), (Payloads{"down", "ok", "down"}));

  app.emit("connection-state-changed", "Error");
  EXPECT_EQ(statuses(), (Payloads{"down", "ok", "down", "ok"}));
  testing::settle_upstream_monitor(app, clock);
}

}  // namespace
}  // namespace zentor::core
