// The engine commands through the router, with a scripted engine process.
#include "commands/sidecar_commands.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "core/integrity.hpp"
#include "core/services.hpp"
#include "support/fake_engine_api.hpp"
#include "support/fake_process.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "utils/fd.hpp"

namespace zentor::commands {
namespace {

using zentor::testing::FakeClock;
using zentor::testing::FakeEngineApi;
using zentor::testing::FakeRunner;

// Runs the engine commands without a real engine: runner_ stands for process launching and api_
// for the engine's control port. Spawning starts api_ and ending a process stops it, so the port
// answers just as long as the scripted engine is meant to run.
class SidecarCommandsTest : public zentor::testing::SandboxTest {
 protected:
  void SetUp() override {
    engine_ = sandbox_.home() / "sing-box";
    std::ofstream(engine_) << "engine";
    // Only the path is set and no file is created, so the elevated engine is absent until a test
    // copies one there.
    elevated_ = sandbox_.home() / "sing-box-elevated";
    core::SidecarManager::Options o;
    o.locate_engine = [this](const host::Host&) { return std::optional(engine_); };
    o.locate_elevated = [this](const host::Host&) { return std::optional(elevated_); };
    // The digest is computed from the file written above, so the write must come first and its
    // temporary stream must have closed. Changing the file's text later would leave it at odds
    // with this digest.
    o.expected_digest = core::compute_file_hash(engine_).value();
    o.listener_owner = zentor::testing::fake_engine_listener_owner;
    services_ = std::make_unique<core::Services>(app_, core::Seams{.clock = &clock_, .runner = &runner_}, std::move(o));
    // The returned number serves as the process id of the new engine; counting up gives each spawn
    // a different one.
    runner_.on_spawn([this](const process::Command&) -> std::expected<std::uint32_t, std::string> {
      api_.start();
      return next_pid_++;
    });
    runner_.on_end([this](std::uint32_t) { api_.stop(); });
    // Helper runs end with exit code 0 and no text by default. StatusOfAFailedStartCarriesItsText
    // sets a handler that returns code 1 to make a start fail.
    runner_.on_output([](const process::Command&) { return process::Output{"", "", 0, std::nullopt}; });
    // Until a fake engine serves one, the control port is one bound here without
    // listening: it refuses connections and no other program can take it (9090
    // may belong to any program on this machine).
    reserved_ = zentor::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zero initialisation leaves sin_port at 0, which asks the kernel for a free port. getsockname
    // then reads back the port it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(reserved_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(reserved_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The kernel reports the port in network byte order, hence ntohs. CLASH_API_PORT is shared by
    // the whole program, so it is set anew for each test, before any command runs.
    core::CLASH_API_PORT = ntohs(addr.sin_port);
  }

  // Blocks until the command replies, with no time limit. The promise can be set once only, so a
  // command that replied twice would throw from the callback.
  Reply call(std::string_view name, std::string_view args = "{}") {
    std::promise<Reply> promise;
    auto future = promise.get_future();
    invoke(name, json::Ordered::parse(args), app_, *services_, [&](Reply r) { promise.set_value(std::move(r)); });
    return future.get();
  }

  FakeClock clock_;
  FakeRunner runner_;
  zentor::UniqueFd reserved_;
  FakeEngineApi api_;
  zentor::testing::TestApp app_;
  // Holds pointers to clock_ and runner_ and uses app_, so it is declared after them and destroyed
  // before they go.
  std::unique_ptr<core::Services> services_;
  std::filesystem::path engine_;
  std::filesystem::path elevated_;
  std::uint32_t next_pid_ = 41000;
};

TEST_F(SidecarCommandsTest, StartStatusStopRoundTrip) {
  EXPECT_EQ(call("sidecar_status").value(), json::Ordered::parse(R"({"status":"stopped","error":null})"));
  EXPECT_EQ(call("start_sidecar").value(), "Sidecar started");
  // Without a configPath the engine is given /dev/null as its configuration.
  EXPECT_EQ(runner_.spawns().at(0).args, (std::vector<std::string>{"run", "-c", "/dev/null", "--disable-color"}));
  EXPECT_EQ(runner_.spawns().at(0).program, engine_.string()) << "no key means plain mode";
  EXPECT_EQ(call("sidecar_status").value().dump(), R"({"status":"running","error":null})");
  // A second start is refused and does not replace the running engine; restart_sidecar is the
  // command for that.
  EXPECT_EQ(call("start_sidecar").error(), "sing-box sidecar is already running");
  EXPECT_EQ(call("stop_sidecar").value(), "Sidecar stopped");
  EXPECT_EQ(call("stop_sidecar").error(), "sing-box sidecar is not running");
}

TEST_F(SidecarCommandsTest, ArgumentsAreReadAsTheFrontEndSendsThem) {
  // An explicit null means the same as a key left out: the start goes ahead without a config path
  // and in plain mode.
  EXPECT_EQ(call("start_sidecar", R"({"configPath":null,"tunMode":null})").value(), "Sidecar started");
  ASSERT_TRUE(call("stop_sidecar"));
  EXPECT_EQ(call("start_sidecar", R"({"configPath":7})").error(),
            "invalid args `configPath` for command `start_sidecar`: invalid type: integer `7`, expected a string");
  EXPECT_EQ(call("start_sidecar", R"({"tunMode":"yes"})").error(),
            "invalid args `tunMode` for command `start_sidecar`: invalid type: string, expected a boolean");
  // The one spawn belongs to the first call. Both wrongly typed calls were turned down before any
  // process was launched.
  EXPECT_EQ(runner_.spawns().size(), 1u);
}

TEST_F(SidecarCommandsTest, RestartKeepsTheModeOfTheLastStart) {
  EXPECT_EQ(call("restart_sidecar").value(), "Sidecar restarted") << "a stopped engine is simply started";
  EXPECT_EQ(runner_.spawns().back().program, engine_.string());

  // A byte-for-byte copy, so the elevated engine has the same digest as the one computed in SetUp.
  std::filesystem::copy_file(engine_, elevated_);
  ASSERT_TRUE(call("stop_sidecar"));
  ASSERT_TRUE(call("start_sidecar", R"({"configPath":"/c.json","tunMode":true})"));
  // The call names a new config but no mode. The elevated program in the next check comes from the
  // tunMode of the start before, while the path /d.json comes from this call.
  EXPECT_EQ(call("restart_sidecar", R"({"configPath":"/d.json"})").value(), "Sidecar restarted");
  EXPECT_EQ(runner_.spawns().back().program, elevated_.string());
  EXPECT_EQ(runner_.spawns().back().args, (std::vector<std::string>{"run", "-c", "/d.json", "--disable-color"}));
}

TEST_F(SidecarCommandsTest, StatusOfAFailedStartCarriesItsText) {
  runner_.on_output([](const process::Command&) { return process::Output{"", "bad config", 1, std::nullopt}; });
  auto failed = call("start_sidecar", R"({"configPath":"/c.json"})");
  ASSERT_FALSE(failed);
  auto status = call("sidecar_status").value();
  EXPECT_EQ(status["status"], "error");
  // The status repeats the failed start's error text word for word, so a caller that asks later
  // learns the same reason.
  EXPECT_EQ(status["error"], failed.error());
  // A failed start leaves an error to report but no engine to stop.
  EXPECT_EQ(call("stop_sidecar").error(), "sing-box sidecar is not running");
}

TEST_F(SidecarCommandsTest, FixedAndTunReplies) {
  auto integrity = call("verify_sidecar_integrity").value();
  EXPECT_EQ(integrity, "Integrity check not yet available \u2014 binary not bundled");
  // The size is in bytes: the sentence has 54 characters, and the dash takes three bytes in UTF-8,
  // which makes 56.
  EXPECT_EQ(integrity.get<std::string>().size(), 56u);
  EXPECT_EQ(call("check_tun_capability").value(), false);
}

}  // namespace
}  // namespace zentor::commands
