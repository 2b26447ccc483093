/*
 * Checks that Services starts with neither the activity log nor the statistics, and that
 * open_activity opens both, the log first. A second call must keep the existing log object, since
 * pointers to it would otherwise dangle.
 */
#include "core/services.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "utils/log.hpp"

namespace zentor::core {
namespace {

class ServicesTest : public testing::SandboxTest {};

TEST_F(ServicesTest, ActivityLogThenStatisticsAreOpenedOnce) {
  std::filesystem::create_directories(sandbox_.data_dir());
  // Written before the opening, so the one entry found later proves that the log was read from
  // disk.
  std::ofstream(sandbox_.data_dir() / "logs.json") << R"([{"timestamp":"t","level":"info","message":"m"}])";
  testing::TestApp app;
  Services services(app);
  EXPECT_FALSE(services.activity || services.statistics);
  log::Capture capture;
  services.open_activity(app);
  ASSERT_TRUE(services.activity && services.statistics);
  EXPECT_EQ(services.activity->get_logs().size(), 1u);
  std::vector<std::string> order;
  for (const auto& r : capture.records()) {
    // The targets of the "Loaded" records, in the order logged, show which store was opened first.
    if (r.message.starts_with("Loaded")) order.push_back(r.target);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"zentor_lib::core::logs", "zentor_lib::core::stats"}));

  auto* logs = services.activity.get();
  services.open_activity(app);  // a second opening keeps the first log
  EXPECT_EQ(services.activity.get(), logs);
}

}  // namespace
}  // namespace zentor::core
