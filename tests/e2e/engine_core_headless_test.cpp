/*
 * Runs three query commands, each in a fresh process with nothing connected, and compares the
 * exact output: Disconnected, zero counters and the default ports.
 */
#include <gtest/gtest.h>

#include "e2e/headless_process.hpp"
#include "support/sandbox.hpp"

namespace zentor::testing {
namespace {

class EngineCoreHeadlessTest : public SandboxTest {};

TEST_F(EngineCoreHeadlessTest, StateCountersAndPortsBeforeAnyConnect) {
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"get_connection_state", "\"Disconnected\"\n"},
      {"get_traffic_stats", "{\"upload\":0,\"download\":0}\n"},
      {"get_active_ports", "{\"socks\":1080,\"http\":1081,\"clash_api\":9090}\n"},
  };
  for (const auto& c : cases) {
    auto result = run_process(headless_exe(), {"--invoke", c.command});
    EXPECT_EQ(result.status, 0) << c.command << ": " << result.err;
    EXPECT_EQ(result.out, c.reply) << c.command;
    // A query must also leave the error stream empty, not just exit with 0.
    EXPECT_EQ(result.err, "") << c.command;
  }
}

}  // namespace
}  // namespace zentor::testing
