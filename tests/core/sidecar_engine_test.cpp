// The engine supervisor driving the real stand-in engine on loopback.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/elevation.hpp"
#include "core/health.hpp"
#include "core/integrity.hpp"
#include "core/ports.hpp"
#include "core/sidecar.hpp"
#include "support/file_caps.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "tools/engine/engine_harness.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"

namespace zentor::core {
namespace {

namespace eng = zentor::testing::engine;
using namespace std::chrono_literals;

using Kind = SidecarStatus::Kind;
using zentor::testing::wait_for;

// Signal 0 tests for the process without disturbing it. An ended child that has not been reaped
// still counts as existing, and a process we may not signal counts as missing.
bool process_exists(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Gives each test its own ports, secret and engine configuration in the sandbox home. The engine
// is a real child process, so results that come from its output or its end are waited for with
// wait_for.
class SidecarEngineTest : public zentor::testing::SandboxTest {
 protected:
  void SetUp() override {
    dir_ = sandbox_.home();
    // The manager takes the control port from this global and the engine takes it from the
    // configuration file; the two have to agree.
    CLASH_API_PORT = ports_.api;
    // Has to come before the configuration is written, as the engine checks requests against the
    // secret in that file.
    secret_ = new_clash_api_secret();
    config_ = dir_ / "sing-box-config.json";
    eng::write_file(config_, eng::program_config(ports_, eng::free_port(), secret_).dump(2));
    args_file_ = dir_ / "engine-args.jsonl";
    // The engine's argument lists are collected in this file, one JSON array per line, and
    // engine_runs reads them back.
    set_env("ZENTOR_ENGINE_ARGS_FILE", args_file_.string());
  }
  void TearDown() override {
    // Stops a surviving engine while the fixture is still whole: the stderr callback writes to
    // lines_ under lines_mutex_, and both are destroyed before manager_.
    if (manager_ && manager_->pid()) (void)manager_->stop();
    for (const auto& name : env_set_) ::unsetenv(name.c_str());
  }

  // The engine inherits our environment: its test hooks are set here.
  void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    // Remembered so that TearDown unsets it and the next test's engine does not inherit it.
    env_set_.push_back(name);
  }

  // Replaces the fixture's manager, so a reference from an earlier call is no longer valid
  // afterwards. Unless the options bring their own stderr_line, the engine's lines are collected
  // in lines_.
  SidecarManager& manager(SidecarManager::Options options = {}) {
    if (!options.stderr_line) {
      options.stderr_line = [this](std::string_view line, host::Host&) {
        // The lines arrive while the test body is running, so writer and reader both take this
        // mutex.
        std::lock_guard lock(lines_mutex_);
        lines_.emplace_back(line);
      };
    }
    manager_ = std::make_unique<SidecarManager>(std::move(options));
    return *manager_;
  }

  // Picks the argument lists that begin with "run". A start with a configuration also calls the
  // engine with "check", and those calls must not count as runs.
  std::vector<std::string> engine_runs() const {
    std::vector<std::string> runs;
    for (const auto& line : eng::lines_of(eng::read_file(args_file_))) {
      auto args = nlohmann::json::parse(line);
      if (!args.empty() && args[0] == "run") runs.push_back(line);
    }
    return runs;
  }

  std::filesystem::path dir_;
  eng::Ports ports_;
  std::string secret_;
  std::filesystem::path config_;
  std::filesystem::path args_file_;
  std::vector<std::string> env_set_;
  zentor::testing::TestApp app_;
  std::unique_ptr<SidecarManager> manager_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// Follows one whole life of the engine, from start through a health check to stop. The direct
// request carries no secret, so 401 shows that the API is up and protected.
TEST_F(SidecarEngineTest, StartsTheShippedEngineAndStopsIt) {
  auto& m = manager();
  auto started = m.start(app_, config_.string(), false);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(m.status().kind, Kind::Running);
  auto pid = m.pid().value();
  EXPECT_TRUE(process_exists(pid));
  EXPECT_TRUE(check_clash_api());
  EXPECT_EQ(eng::api_get(ports_.api, "/configs").status, 401) << "the control API wants the secret";

  // The engine's own warning line reached the classifier.
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard lock(lines_mutex_);
    return !lines_.empty();
  }));

  ASSERT_TRUE(m.stop());
  EXPECT_EQ(m.status().kind, Kind::Stopped);
  // Signal 0 would still succeed on an ended child that nobody has waited for, so a failure here
  // proves the reaping as well as the end.
  EXPECT_FALSE(process::real_runner().signal(pid, 0)) << "the engine has ended and been reaped";
  EXPECT_FALSE(check_clash_api());
  // A stop that was asked for must not be reported as a lost connection.
  EXPECT_TRUE(app_.payloads("connection-state-changed").empty());
}

TEST_F(SidecarEngineTest, EngineErrorLinesReachTheClassifierByDefault) {
  auto lines = dir_ / "stderr-lines.txt";
  eng::write_file(lines, "+0000 2026-01-01 10:00:00 ERROR [1 0ms] dns: exchange failed for probe.test\n");
  set_env("ZENTOR_ENGINE_STDERR_FILE", lines.string());
  log::Capture capture;
  // Built without manager(), which would install the collecting stderr_line in place of the
  // default classifier under test.
  manager_ = std::make_unique<SidecarManager>(SidecarManager::Options{});
  ASSERT_TRUE(manager_->start(app_, config_.string(), false));
  EXPECT_TRUE(wait_for(
      [&] { return capture.contains("[sing-box stderr]") && capture.contains("exchange failed for probe.test"); }));
}

// The quick asks of the first 100 ms are not logged as attempts, so attempt 1 comes about 102 ms
// after the spawn, well within the 600 ms delay. Counting the pauses alone, attempt 10 at about
// 626 ms is the first that can find the API up.
TEST_F(SidecarEngineTest, HealthWaitRidesOutASlowControlApi) {
  set_env("ZENTOR_ENGINE_API_DELAY_MS", "600");
  log::Capture capture;
  auto& m = manager();
  ASSERT_TRUE(m.start(app_, config_.string(), false));
  EXPECT_TRUE(capture.contains("Health check attempt 1 failed: "));
  EXPECT_EQ(m.status().kind, Kind::Running);
}

TEST_F(SidecarEngineTest, EngineThatCannotBindEndsTheStartWithItsOwnError) {
  // Another program holds the proxy port: the engine ends at once.
  eng::TestServer holder(eng::TestServer::Mode::AcceptOnly);
  // SetUp has already written a configuration with another SOCKS port, so the file is written
  // again after this change.
  ports_.socks = holder.port();
  eng::write_file(config_, eng::program_config(ports_, eng::free_port(), secret_).dump(2));
  auto& m = manager();
  auto started = m.start(app_, config_.string(), false);
  ASSERT_FALSE(started);
  // Exited, not HealthCheckFailed: the engine's end cuts the health wait short, and its FATAL line
  // becomes the error text.
  EXPECT_EQ(started.error().kind, SidecarError::Kind::Exited);
  auto text = started.error().message();
  EXPECT_TRUE(text.starts_with("FATAL")) << text;
  EXPECT_NE(text.find(fmt::format("127.0.0.1:{}", holder.port())), std::string::npos) << text;
  EXPECT_NE(text.find("address already in use"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colour codes";
  EXPECT_EQ(m.status(), SidecarStatus::error(text));
  EXPECT_EQ(m.pid(), std::nullopt);
  // One run: a failed bind is not tried again.
  EXPECT_EQ(engine_runs().size(), 1u);
}

TEST_F(SidecarEngineTest, RefusedConfigurationNeverRunsTheEngine) {
  auto doc = eng::program_config(ports_, eng::free_port(), secret_);
  // The engine's check refuses a field it does not know. Its stdout is empty, hence nothing after
  // "stdout: " in the expected text.
  doc["unknown_key"] = true;
  eng::write_file(config_, doc.dump());
  auto& m = manager();
  auto started = m.start(app_, config_.string(), false);
  ASSERT_FALSE(started);
  auto text = started.error().message();
  EXPECT_TRUE(text.starts_with("sing-box config validation failed!\nstdout: \nstderr: FATAL")) << text;
  EXPECT_EQ(m.status(), SidecarStatus::error(text));
  // The check call is in the arguments file too, but no call that begins with "run".
  EXPECT_TRUE(engine_runs().empty());
}

// An engine that crashes, in its check or in its run, is told to the user in
// one line; its whole trace goes to the diagnostic log.
TEST_F(SidecarEngineTest, CrashingEngineIsToldInOneLine) {
  constexpr const char* kPanic = "panic: runtime error: index out of range [9] with length 8";
  struct Case {
    const char* stage;
    std::string expected;
  };
  // Both stages report the panic line alone. A crash in the check gets the validation prefix on
  // the same line, without the stdout and stderr parts that a refused configuration has.
  const std::vector<Case> cases = {
      {"check", std::string("sing-box config validation failed! ") + kPanic},
      {"run", kPanic},
  };
  for (const auto& c : cases) {
    auto script = dir_ / (std::string("crashing-in-") + c.stage);
    // The script crashes when its first argument is the stage under test and otherwise exits with
    // 0. For "run" the check therefore passes first, and the crash happens in the run itself.
    eng::write_file(script, fmt::format("#!/bin/sh\n"
                                        "if [ \"$1\" = \"{}\" ]; then\n"
                                        "  echo '{}' >&2\n"
                                        "  echo '' >&2\n"
                                        "  echo 'goroutine 1 [running]:' >&2\n"
                                        "  echo 'encoding/hex.Decode(...)' >&2\n"
                                        "  echo '\t/usr/lib/go/src/encoding/hex/hex.go:99 +0x1a5' >&2\n"
                                        "  exit 2\n"
                                        "fi\n"
                                        "exit 0\n",
                                        c.stage, kPanic));
    ::chmod(script.c_str(), 0755);
    SidecarManager::Options o;
    // Captures the path by value, because the manager keeps this function after the loop's
    // variable is gone.
    o.locate_engine = [script](const host::Host&) { return std::optional(script); };
    // Without the script's own digest the integrity check would refuse it before it could crash.
    o.expected_digest = compute_file_hash(script).value();
    log::Capture capture;
    auto& m = manager(std::move(o));
    auto started = m.start(app_, config_.string(), false);
    ASSERT_FALSE(started) << c.stage;
    EXPECT_EQ(started.error().message(), c.expected) << c.stage;
    EXPECT_EQ(m.status(), SidecarStatus::error(c.expected)) << c.stage;
    // The last line of the trace is awaited, which shows that the log gets more than the one line
    // told to the user.
    EXPECT_TRUE(wait_for([&] { return capture.contains("hex.go:99 +0x1a5"); })) << c.stage << ": the trace is logged";
  }
}

TEST_F(SidecarEngineTest, SomethingAnsweringOnTheControlPortIsRefused) {
  // Uses the same configuration, so it holds the control port and even accepts our secret; the
  // start must refuse it all the same.
  eng::EngineProcess other(dir_, config_);
  ASSERT_TRUE(eng::api_ready(ports_.api, secret_));
  auto& m = manager();
  auto started = m.start(app_, config_.string(), false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            fmt::format("Port {} is already in use. Another instance of sing-box may be running.", ports_.api));
  // A busy port leaves the status at Stopped, unlike a failed check or run, which sets Error.
  EXPECT_EQ(m.status().kind, Kind::Stopped);
  // The other engine inherited the arguments file as well, so its run is the one counted.
  EXPECT_EQ(engine_runs().size(), 1u) << "only the other engine ran";
}

TEST_F(SidecarEngineTest, CrashWhileRunningIsNoticedAndReported) {
  log::Capture capture;
  auto& m = manager();
  ASSERT_TRUE(m.start(app_, config_.string(), false));
  auto pid = m.pid().value();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(wait_for([&] { return m.status().kind == Kind::Stopped; }));
  EXPECT_EQ(m.pid(), std::nullopt);
  // The event and the termination record below are read without a wait of their own, so the
  // manager has to produce both before this record.
  ASSERT_TRUE(wait_for([&] { return capture.contains("sing-box process died unexpectedly"); }));
  EXPECT_EQ(app_.payloads("connection-state-changed"), (std::vector<nlohmann::json>{"Error"}));
  EXPECT_TRUE(capture.contains("[sing-box] process terminated with status: code: None, signal: Some(9)"));
  // The crash has already cleared the running engine, so a later stop finds nothing to end.
  EXPECT_EQ(m.stop().error().message(), "sing-box sidecar is not running");
}

// Runs on the real clock, so the test lasts as long as the stop's grace period. The stop still
// succeeds, and by its return the engine has been killed and reaped.
TEST_F(SidecarEngineTest, StopKillsAnEngineThatIgnoresSigterm) {
  set_env("ZENTOR_ENGINE_IGNORE_SIGTERM", "1");
  log::Capture capture;
  auto& m = manager();
  ASSERT_TRUE(m.start(app_, config_.string(), false));
  auto pid = m.pid().value();
  ASSERT_TRUE(m.stop());
  EXPECT_TRUE(capture.contains(fmt::format("sing-box (pid: {}) did not terminate, sending SIGKILL", pid)));
  EXPECT_FALSE(process::real_runner().signal(pid, 0));
  EXPECT_EQ(m.status().kind, Kind::Stopped);
  EXPECT_TRUE(app_.payloads("connection-state-changed").empty());
}

TEST_F(SidecarEngineTest, AlteredEngineIsRefusedWithBothDigests) {
  auto altered = dir_ / "sing-box";
  // One appended byte is enough to change the digest. No expected digest is set in the options, so
  // the built-in one applies.
  std::filesystem::copy_file(eng::engine_path(), altered);
  { std::ofstream(altered, std::ios::app) << '\0'; }
  SidecarManager::Options o;
  o.locate_engine = [&](const host::Host&) { return std::optional(altered); };
  auto& m = manager(std::move(o));
  auto started = m.start(app_, config_.string(), false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            fmt::format("SHA256 integrity check failed for sing-box binary. Expected: {}, got: {}. The binary may be "
                        "corrupted or tampered with.",
                        expected_engine_digest(), compute_file_hash(altered).value()));
  EXPECT_EQ(m.status().kind, Kind::Error);
  // Refused before the configuration check, so nothing of the altered file has been executed as a
  // run.
  EXPECT_TRUE(engine_runs().empty());
}

TEST_F(SidecarEngineTest, StaleCleanUpEndsTheEnginesOfThisDataFolderOnly) {
  SidecarManager& m = manager();
  // The engine of another data folder on the control port is left alone.
  auto other_folder = dir_ / "other" / "com.zentor.app";
  // The two engines of this test differ in the path of their configuration file, which is what
  // tells this data folder's engine from a foreign one.
  std::filesystem::create_directories(other_folder);
  auto other_config = other_folder / "sing-box-config.json";
  std::filesystem::copy_file(config_, other_config);
  eng::EngineProcess foreign(dir_, other_config);
  ASSERT_TRUE(eng::api_ready(ports_.api, secret_));
  log::Capture capture;
  m.kill_stale(config_);
  EXPECT_TRUE(capture.contains(
      fmt::format("[kill_stale] pid {} holds port {} but is not an engine of this data folder; leaving it alone",
                  foreign.pid(), ports_.api)));
  EXPECT_FALSE(capture.contains("Killing stale process"));
  EXPECT_TRUE(process_exists(foreign.pid()));
  foreign.signal(SIGKILL);
  // Waiting for the end frees the control port, which the next engine needs.
  ASSERT_TRUE(foreign.wait_exit().has_value());

  // An engine left behind by an earlier run of this data folder is ended.
  eng::EngineProcess stale(dir_, config_);
  ASSERT_TRUE(eng::api_ready(ports_.api, secret_));
  // Drops the records of the first call, so the next expectations see the second call alone.
  capture.clear();
  m.kill_stale(config_);
  EXPECT_TRUE(capture.contains(fmt::format("Killing stale process on port {} (pid: {})", ports_.api, stale.pid())));
  EXPECT_TRUE(stale.wait_exit().has_value());

  // A program that is no engine keeps the port.
  eng::TestServer holder(eng::TestServer::Mode::AcceptOnly);
  // Points the manager at the holder's port; the configuration file plays no part in who listens
  // there.
  CLASH_API_PORT = holder.port();
  capture.clear();
  m.kill_stale(config_);
  EXPECT_TRUE(capture.contains("is not an engine of this data folder; leaving it alone"));
  EXPECT_FALSE(capture.contains("Killing stale process"));
}

TEST_F(SidecarEngineTest, CancelledAdministratorPromptRemovesTheCopy) {
  set_env("ZENTOR_OSASCRIPT_CANCEL", "1");
  // A data folder whose path needs quoting on its way to the prompt's shell.
  auto odd = dir_ / "it's \"odd\" \\ here";
  set_env("XDG_DATA_HOME", odd.string());
  auto ensured = ensure_tun_capability(app_, process::real_runner());
  ASSERT_FALSE(ensured);
  // The message has three parts: a fixed beginning, the prompt's own words in the middle and a
  // fixed hint at the end.
  EXPECT_TRUE(ensured.error().starts_with("Failed to elevate privileges: ")) << ensured.error();
  EXPECT_TRUE(ensured.error().find("User canceled.") != std::string::npos) << ensured.error();
  EXPECT_TRUE(ensured.error().ends_with(". TUN mode requires admin authentication."));
  // The copy is made before the prompt, so a cancelled prompt must not leave an unprivileged copy
  // that later looks ready.
  EXPECT_FALSE(std::filesystem::exists(odd / "com.zentor.app" / "sing-box-elevated"));
  EXPECT_EQ(check_tun_capability(app_).value(), false);
}

TEST_F(SidecarEngineTest, TunModeRunsTheRaisedCopy) {
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs root and /dev/net/tun";
  }
  if (!zentor::testing::have_capability_tools()) GTEST_SKIP() << "needs getcap (libcap2-bin)";
  // Each prompt adds a line to this file, which lets the test count prompts across both calls.
  auto prompts = dir_ / "prompts.jsonl";
  set_env("ZENTOR_OSASCRIPT_RECORD", prompts.string());
  auto ensured = ensure_tun_capability(app_, process::real_runner());
  ASSERT_TRUE(ensured) << ensured.error();
  // Root's, the user's group, no set-id bit, and the one capability.
  auto copy = get_elevated_binary_path(app_).value();
  // lstat looks at the path itself, so a symbolic link in place of the copy would show its own
  // owner and mode.
  struct stat st {};
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, ::getgid());
  // The mask 07777 keeps the set-user-id, set-group-id and sticky bits, so 0750 also proves that
  // none of them is set.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(zentor::testing::file_capabilities(copy), "cap_net_admin=ep");
  EXPECT_EQ(check_tun_capability(app_).value(), true);
  // Ready: a second call prompts nothing.
  ASSERT_TRUE(ensure_tun_capability(app_, process::real_runner()));
  EXPECT_EQ(eng::lines_of(eng::read_file(prompts)).size(), 1u);

  auto& m = manager();
  // Now in TUN mode, which runs the raised copy and not the shipped engine.
  auto started = m.start(app_, config_.string(), true);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(m.tun_mode());
  ASSERT_TRUE(m.stop());
  EXPECT_EQ(m.status().kind, Kind::Stopped);
}

}  // namespace
}  // namespace zentor::core
