// Finding the engines of a data folder among the processes, with the real
// stand-in engine, and the process ids in the outputs of lsof and ss.
#include "core/engine_processes.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "tools/engine/engine_harness.hpp"

namespace zentor::core {
namespace {

namespace eng = zentor::testing::engine;

TEST(StaleEngines, ProcessIdsFromTheTwoTools) {
  // Each line is trimmed, including a carriage return, and must then be a whole number that fits
  // 32 bits. A leading plus is accepted, while 4294967296 is one past the largest value and is
  // dropped along with abc and 12a.
  EXPECT_EQ(pids_from_lsof("123\n  456  \r\n\nabc\n+789\n4294967296\n12a\n"),
            (std::vector<std::uint32_t>{123, 456, 789}));
  // The same process can hold several sockets, so 1234 is listed twice but reported once. In the
  // last line no digit follows pid= directly, so the 55 doesn't count.
  EXPECT_EQ(pids_from_ss("State Recv-Q Send-Q Local Peer Process\n"
                         "LISTEN 0 128 127.0.0.1:9090 0.0.0.0:* users:((\"sing-box\",pid=1234,fd=7))\n"
                         "LISTEN 0 128 127.0.0.1:9090 0.0.0.0:* users:((\"x\",pid=1234))\n"
                         "LISTEN pid= 55,\n"),
            (std::vector<std::uint32_t>{1234}));
}

class EngineProcessesTest : public zentor::testing::SandboxTest {
 protected:
  void SetUp() override {
    dir_ = sandbox_.home();
    config_ = dir_ / "sing-box-config.json";
    eng::write_file(config_, eng::program_config(ports_, eng::free_port(), secret_).dump(2));
  }

  // The same document in another data folder.
  std::filesystem::path other_folder_config() {
    auto folder = dir_ / "other" / "com.zentor.app";
    std::filesystem::create_directories(folder);
    auto config = folder / "sing-box-config.json";
    // The content is identical, so only the path can tell the two folders' engines apart.
    std::filesystem::copy_file(config_, config);
    return config;
  }

  std::filesystem::path dir_;
  eng::Ports ports_;
  std::string secret_ = "engine-processes-secret";
  std::filesystem::path config_;
};

TEST_F(EngineProcessesTest, AnEngineBelongsToTheFolderOfItsConfigurationOnly) {
  auto other_config = other_folder_config();
  eng::EngineProcess foreign(dir_, other_config);
  // Waiting for the API makes sure the engine is up before the processes are searched.
  ASSERT_TRUE(eng::api_ready(ports_.api, secret_));
  auto pid = static_cast<std::uint32_t>(foreign.pid());
  EXPECT_EQ(engines_running_config(other_config), std::vector<std::uint32_t>{pid});
  EXPECT_TRUE(engines_running_config(config_).empty());
  EXPECT_TRUE(runs_engine_config(pid, other_config, eng::engine_path()));
  // When an engine path is given it has to match too; the right configuration alone is not enough.
  EXPECT_FALSE(runs_engine_config(pid, other_config, dir_ / "sing-box-elevated"));
  EXPECT_FALSE(runs_engine_config(static_cast<std::uint32_t>(::getpid()), config_)) << "this test is no engine";
}

TEST_F(EngineProcessesTest, StartUpCleanUpEndsOnlyTheEnginesNotOwned) {
  eng::EngineProcess engine(dir_, config_);
  ASSERT_TRUE(eng::api_ready(ports_.api, secret_));
  auto pid = static_cast<std::uint32_t>(engine.pid());
  EXPECT_EQ(parent_of(pid), static_cast<std::uint32_t>(::getpid()));

  // The predicate claims the engine as owned, so it is spared and not reported.
  EXPECT_TRUE(end_orphan_engines(
                  config_, [&](std::uint32_t p) { return p == pid; }, real_clock())
                  .empty());
  // An engine that had been told to stop might take a moment to exit, so the test gives it 200 ms
  // before concluding that it was left running.
  EXPECT_FALSE(engine.wait_exit(std::chrono::milliseconds(200)).has_value()) << "an owned engine is left running";

  EXPECT_EQ(end_orphan_engines(
                config_, [](std::uint32_t) { return false; }, real_clock()),
            std::vector<std::uint32_t>{pid});
  // Collects the exit status. A process that has ended but is not yet reaped still has an entry
  // with a parent, so the check below is valid only after this.
  auto status = engine.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(parent_of(pid).has_value()) << "a reaped process has no parent";
}

}  // namespace
}  // namespace zentor::core
