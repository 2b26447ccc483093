// The engine supervisor against a scripted process runner, a fake clock and a
// small control API on loopback.
#include "core/sidecar.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/integrity.hpp"
#include "core/ports.hpp"
#include "support/fake_process.hpp"
#include "support/http_server.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"
#include "support/switched_seams.hpp"
#include "support/test_app.hpp"
#include "utils/log.hpp"

namespace zentor::core {
namespace {

using namespace std::chrono_literals;
using zentor::testing::FakeClock;
using zentor::testing::FakeRunner;
using zentor::testing::TestApp;
using Kind = SidecarStatus::Kind;

// A port on which nothing listens (bound once, then released).
std::uint16_t closed_port() { return zentor::testing::free_port(); }

// Counts records, not occurrences: a message that holds the text twice counts once.
std::size_t count_records(const log::Capture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : capture.records()) {
    if (r.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Runs the manager with fakes at its seams. Spawning through runner_ brings up a small HTTP server
// that plays the engine's control API, and the engine's end takes it down. Time comes from clock_,
// so the long waits cost no real time and can be measured with slept().
class SidecarTest : public zentor::testing::SandboxTest {
 protected:
  void SetUp() override {
    // The manager holds the switchable clock and not clock_ itself, so a test can put a blocking
    // clock in its place after the start.
    switched_clock_.to = &clock_;
    engine_ = sandbox_.home() / "sing-box";
    // Any bytes will do, as the runner never executes the file; it has to exist because its digest
    // is computed for real.
    std::ofstream(engine_) << "engine bytes";
    elevated_ = sandbox_.home() / "sing-box-elevated";
    digest_ = compute_file_hash(engine_).value();
    // Nothing may listen here before the spawn, or the start is refused as "already in use".
    // serve() then moves the port to that of the server.
    CLASH_API_PORT = closed_port();
    // The fake engine brings its control API up when spawned and down when it ends.
    runner_.on_spawn([this](const process::Command&) -> std::expected<std::uint32_t, std::string> {
      // A status of 0 leaves the port closed. A server that is already up is kept.
      if (api_status_ != 0 && !server_) serve(api_status_);
      // The pids count up from 40001, so a test can name the first engine's pid and tell a second
      // engine from it.
      return next_pid_++;
    });
    runner_.on_end([this](std::uint32_t) {
      // With keep_api_ the server outlives the engine and stands for another program on the port.
      if (!keep_api_) stop_api();
    });
  }
  void TearDown() override { stop_api(); }

  void stop_api() {
    // Reached from the test body, from TearDown and from the runner's end callback, hence the
    // mutex. Without a server it does nothing.
    std::lock_guard lock(server_mutex_);
    server_.reset();
  }

  // Returns a fresh set, so a test can change one seam and leave the others on the fixture's
  // fakes.
  SidecarManager::Options options() {
    SidecarManager::Options o;
    o.locate_engine = [this](const host::Host&) { return std::optional(engine_); };
    // Names a path that SetUp does not create: a TUN start fails until the test puts a file there.
    o.locate_elevated = [this](const host::Host&) { return std::optional(elevated_); };
    o.expected_digest = digest_;
    // The control API lives in the test process and not under the fake pid, so the real owner
    // check would refuse it. The tests of that check put their own function here.
    o.listener_owner = testing::fake_engine_listener_owner;
    o.clock = &switched_clock_;
    o.runner = &runner_;
    o.stderr_line = [this](std::string_view line, host::Host&) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    };
    return o;
  }

  // A control API answering /configs with the status (and the secret checked).
  void serve(int status) {
    status_ = status;
    server_.emplace([this](httplib::Server& s) {
      s.Get("/configs", [this](const httplib::Request& req, httplib::Response& res) {
        // Counted before the secret is looked at, so a count of 0 means that no request arrived at
        // all.
        ++requests_;
        // Compared with the current secret for each request. A wrong or absent one gives 401
        // whatever status the test asked for.
        bool authorised = req.get_header_value("Authorization") == clash_api_authorization();
        res.status = authorised ? status_.load() : 401;
        res.set_content("{}", "application/json");
      });
    });
    EXPECT_GT(server_->port(), 0);
    // The manager reads the port from this global, so it has to change along with the server.
    CLASH_API_PORT = static_cast<std::uint16_t>(server_->port());
  }

  // Starts the engine through the fake with a healthy control API.
  std::uint32_t start_running(SidecarManager& m, bool tun = false) {
    auto started = m.start(app_, std::nullopt, tun);
    EXPECT_TRUE(started) << started.error().message();
    // Gives 0 when the start failed, so a caller that goes on regardless does not dereference an
    // empty pid.
    return m.pid().value_or(0);
  }

  // The recorded output calls also hold the port lookups of kill_stale; this keeps the engine's
  // configuration checks.
  std::vector<process::Command> checks() const {
    std::vector<process::Command> out;
    for (const auto& c : runner_.outputs()) {
      if (!c.args.empty() && c.args[0] == "check") out.push_back(c);
    }
    return out;
  }

  FakeClock clock_;
  testing::SwitchedClock switched_clock_;  // clock_ unless a test swaps in another
  FakeRunner runner_;
  TestApp app_;
  std::filesystem::path engine_;
  std::filesystem::path elevated_;
  std::string digest_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
  std::mutex server_mutex_;
  // Atomic, like the counter below it, because the server's thread reads the status while the test
  // runs.
  std::atomic<int> status_{200};
  std::atomic<int> requests_{0};
  std::optional<zentor::testing::LoopbackHttpServer> server_;  // after what its routes use
  int api_status_ = 200;                                       // 0: the engine never answers
  bool keep_api_ = false;
  std::uint32_t next_pid_ = 40001;
};

// Fixes the exact texts, since they are shown to the user. The fields of SidecarError mean
// different things per kind: "aa" and "bb" are the expected and the actual digest, and the last
// numbers are a port or a count of attempts.
TEST(SidecarTexts, ErrorMessagesAndStatusForms) {
  using K = SidecarError::Kind;
  struct Case {
    SidecarError error;
    std::string message;
  };
  std::vector<Case> cases = {
      {{K::BinaryNotFound, "(any candidate location)"},
       "sing-box binary not found at (any candidate location). Please place the sing-box binary in the application "
       "directory."},
      {{K::IntegrityMismatch, "aa", "bb"},
       "SHA256 integrity check failed for sing-box binary. Expected: aa, got: bb. The binary may be corrupted or "
       "tampered with."},
      {{K::AlreadyRunning}, "sing-box sidecar is already running"},
      {{K::NotRunning}, "sing-box sidecar is not running"},
      {{K::PortInUse, {}, {}, 19090}, "Port 19090 is already in use. Another instance of sing-box may be running."},
      {{K::HealthCheckFailed, "sing-box did not respond at /configs", {}, 0, 90},
       "Health check failed after 90 attempts: sing-box did not respond at /configs"},
      {{K::Io, "Permission denied (os error 13)"}, "IO error: Permission denied (os error 13)"},
      {{K::Http, "builder error"}, "HTTP request error: builder error"},
      {SidecarError::other("free text"), "free text"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);

  EXPECT_EQ(SidecarStatus{}.text(), "Stopped");
  EXPECT_EQ(SidecarStatus{Kind::Running}.name(), "running");
  EXPECT_EQ(SidecarStatus::error("bad \"cfg\"\nline\x01").text(), "Error(\"bad \\\"cfg\\\"\\nline\\u{1}\")");
  EXPECT_EQ(SidecarStatus::error("x").name(), "error");
}

TEST_F(SidecarTest, StopWithoutAnEngineFailsAndChangesNothing) {
  SidecarManager m(options());
  // A global that other tests also set, so it is put to a known value before the check that a
  // failed stop leaves it alone.
  INTENTIONAL_SHUTDOWN = false;
  auto stopped = m.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "sing-box sidecar is not running");
  EXPECT_EQ(m.status().kind, Kind::Stopped);
  EXPECT_FALSE(INTENTIONAL_SHUTDOWN);
  EXPECT_TRUE(runner_.signals().empty());
}

TEST_F(SidecarTest, StartChecksSpawnsAndWaitsForTheControlApi) {
  SidecarManager m(options());
  // The fake's default is a program that cannot be started, so a passing check has to be scripted:
  // exit code 0 and no output.
  runner_.on_output([](const process::Command&) { return process::Output{"", "", 0, std::nullopt}; });
  auto started = m.start(app_, "/cfg/sing-box-config.json", false);
  ASSERT_TRUE(started) << started.error().message();

  EXPECT_EQ(m.status().kind, Kind::Running);
  ASSERT_EQ(checks().size(), 1u);
  EXPECT_EQ(checks()[0].program, engine_.string());
  EXPECT_EQ(checks()[0].args,
            (std::vector<std::string>{"check", "-c", "/cfg/sing-box-config.json", "--disable-color"}));
  ASSERT_EQ(runner_.spawns().size(), 1u);
  EXPECT_EQ(runner_.spawns()[0].program, engine_.string()) << "the file whose digest was checked is run";
  EXPECT_EQ(runner_.spawns()[0].args,
            (std::vector<std::string>{"run", "-c", "/cfg/sing-box-config.json", "--disable-color"}));
  EXPECT_EQ(runner_.spawns()[0].parent_death_signal, SIGTERM) << "the plain engine ends with the program";
  // The first pid the fixture hands out.
  EXPECT_EQ(m.pid(), 40001u);
  EXPECT_FALSE(m.tun_mode());
  // The clock moves when something sleeps on it, so 0 ms means that the very first ask succeeded.
  EXPECT_EQ(clock_.slept(), 0ms) << "the first request goes out at once";

  // The refused second start must not disturb the running engine: the status stays Running.
  auto again = m.start(app_, std::nullopt, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "sing-box sidecar is already running");
  EXPECT_EQ(m.status().kind, Kind::Running);
}

TEST_F(SidecarTest, StartWithoutConfigurationSkipsTheCheckAndRunsDevNull) {
  SidecarManager m(options());
  start_running(m);
  EXPECT_TRUE(checks().empty());
  // With no configuration the engine still gets a -c argument, pointing at the empty device.
  EXPECT_EQ(runner_.spawns().at(0).args, (std::vector<std::string>{"run", "-c", "/dev/null", "--disable-color"}));
}

TEST_F(SidecarTest, RefusedConfigurationFailsWithTheEngineOutput) {
  SidecarManager m(options());
  log::Capture capture;
  runner_.on_output([](const process::Command&) {
    // The spaces around the stdout text and the colour codes in stderr test the clean-up: the
    // message has both texts trimmed and without escape sequences.
    return process::Output{"  out text \n", "\x1b[31mFATAL\x1b[0m[0000] unknown field\n", 1, std::nullopt};
  });
  auto started = m.start(app_, "/cfg.json", false);
  ASSERT_FALSE(started);
  std::string text = "sing-box config validation failed!\nstdout: out text\nstderr: FATAL[0000] unknown field";
  EXPECT_EQ(started.error().message(), text);
  EXPECT_EQ(m.status(), SidecarStatus::error(text));
  // The check comes before the spawn, so a refused configuration runs nothing.
  EXPECT_TRUE(runner_.spawns().empty());
  EXPECT_TRUE(capture.contains(text));
}

TEST_F(SidecarTest, CheckThatCannotRunIsOnlyAWarning) {
  SidecarManager m(options());
  log::Capture capture;
  // In plain mode a check that cannot be run does not block the start; a check that ran and
  // refused does. TUN mode is stricter, as TunCheckThatCannotRunFailsTheStart shows.
  ASSERT_TRUE(m.start(app_, "/cfg.json", false));  // the fake's default: the program cannot be started
  EXPECT_TRUE(capture.contains("Could not run sing-box check: No such file or directory (os error 2)"));
  EXPECT_EQ(runner_.spawns().size(), 1u);
}

TEST_F(SidecarTest, SomethingOnTheControlPortStopsTheStartEarly) {
  keep_api_ = true;  // something else keeps answering after the engine is gone
  SidecarManager m(options());
  log::Capture capture;
  auto started = m.start(app_, std::nullopt, false);
  ASSERT_TRUE(started);
  ASSERT_TRUE(m.stop());

  // The server still answers, and the engine is gone: something else holds the port.
  auto again = m.start(app_, std::nullopt, false);
  ASSERT_FALSE(again);
  std::uint16_t port = CLASH_API_PORT;
  EXPECT_EQ(again.error().message(),
            fmt::format("Port {} is already in use. Another instance of sing-box may be running.", port));
  EXPECT_EQ(m.status().kind, Kind::Stopped);
  // Still the one spawn of the first start: the port is probed before anything is launched.
  EXPECT_EQ(runner_.spawns().size(), 1u);
  EXPECT_TRUE(
      capture.contains(fmt::format("[sidecar] clash-api port {} was free at allocation but is now busy", port)));
}

TEST_F(SidecarTest, DigestMismatchRefusesEvenWhileRunning) {
  SidecarManager m(options());
  start_running(m);
  // Copied for the messages below; the manager got the same digest when its options were made.
  std::string good = digest_;
  // Changes the file behind the running engine. The digest is taken anew at each start and
  // compared before the "already running" test, so the answer is the mismatch.
  std::ofstream(engine_, std::ios::app) << "!";
  std::string got = compute_file_hash(engine_).value();
  log::Capture capture;

  auto started = m.start(app_, std::nullopt, false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, SidecarError::Kind::IntegrityMismatch);
  EXPECT_EQ(started.error().message(),
            fmt::format("SHA256 integrity check failed for sing-box binary. Expected: {}, got: {}. The binary may be "
                        "corrupted or tampered with.",
                        good, got));
  // The status and the log carry a longer text than the returned error: it also names the path of
  // the file.
  std::string text = fmt::format(
      "sing-box integrity check FAILED at {}: integrity check failed: expected={} got={}. Binary may be tampered "
      "with \u2014 refusing to start.",
      engine_.string(), good, got);
  EXPECT_EQ(m.status(), SidecarStatus::error(text));
  EXPECT_TRUE(capture.contains(text));
  EXPECT_EQ(runner_.spawns().size(), 1u);
}

// A missing engine returns an error but leaves the status at Stopped, unlike a digest mismatch,
// which sets it to Error.
TEST_F(SidecarTest, MissingEngineLeavesTheStatusAlone) {
  auto o = options();
  o.locate_engine = [](const host::Host&) { return std::optional<std::filesystem::path>(); };
  SidecarManager m(o);
  auto started = m.start(app_, std::nullopt, false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, SidecarError::Kind::BinaryNotFound);
  EXPECT_EQ(m.status().kind, Kind::Stopped);
}

TEST_F(SidecarTest, HealthWaitAgainstARefusingPortGivesUpAfterNinetyTries) {
  // Nothing listens on the control port, so each request is refused and the whole wait is used up.
  api_status_ = 0;
  SidecarManager m(options());
  log::Capture capture;
  auto started = m.start(app_, std::nullopt, false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, SidecarError::Kind::HealthCheckFailed);
  EXPECT_EQ(started.error().message(), "Health check failed after 90 attempts: sing-box did not respond at /configs");
  // One record for each of the 90 numbered attempts; the quick asks before them leave none.
  EXPECT_EQ(count_records(capture, "failed: "), 90u);
  EXPECT_TRUE(capture.contains("Health check attempt 1 failed: "));
  EXPECT_TRUE(capture.contains("Health check attempt 90 failed: "));
  // 100 ms of quick asks, 126 ms of doubling pauses and 84 pauses of 100 ms make 8626 ms, shown as
  // 8.6s.
  EXPECT_TRUE(capture.contains("Health check failed for pid 40001 after 8.6s, killing orphan"));
  // The start has to end the engine it launched, or it would go on running with no one to stop it.
  EXPECT_EQ(runner_.signals().back(), (std::pair<std::uint32_t, int>{40001, SIGKILL}));
  EXPECT_EQ(m.status(), SidecarStatus::error(started.error().message()));
  EXPECT_EQ(m.pid(), std::nullopt);
  // The quick asks' 100 ms, then the pauses before the 90 tries; the killed
  // engine's end is heard at once.
  EXPECT_EQ(clock_.slept(), 100ms + 2ms + 4ms + 8ms + 16ms + 32ms + 64ms + 84 * 100ms);
  // The engine was killed during its own start: the start's failure, not a lost connection.
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(SidecarTest, ForeignListenerOnTheControlPortNeverGetsTheSecret) {
  // The control API here is served by this test process, not by the engine's pid.
  auto o = options();
  // The real check: it looks for a listener owned by pid 40001 and finds this process instead.
  o.listener_owner = listener_owner;
  SidecarManager m(std::move(o));
  log::Capture capture;
  auto started = m.start(app_, std::nullopt, false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, SidecarError::Kind::HealthCheckFailed);
  // The handler counts a request before it checks the secret, so 0 proves that the secret did not
  // leave the manager.
  EXPECT_EQ(requests_.load(), 0);
  // Logged once, although the owner is asked again on each try.
  EXPECT_EQ(count_records(capture, "is held by a process other than sing-box"), 1u);
  EXPECT_TRUE(capture.contains(
      fmt::format("Control port {} is held by a process other than sing-box (pid 40001); not sending it the secret",
                  CLASH_API_PORT.load())));
  EXPECT_EQ(m.pid(), std::nullopt);
}

TEST_F(SidecarTest, HealthWaitLogsEachUnsuccessfulStatus) {
  // A server that answers but not with success. It gives 404 only to a request with the right
  // secret and 401 otherwise, so the logged status also shows that the secret was sent.
  api_status_ = 404;
  SidecarManager m(options());
  log::Capture capture;
  ASSERT_FALSE(m.start(app_, std::nullopt, false));
  EXPECT_EQ(count_records(capture, "returned status 404 Not Found"), 90u);
  EXPECT_TRUE(capture.contains("Health check attempt 7 returned status 404 Not Found"));
}

// At once, then every 2 ms for the first 100 ms; then the 90 attempts, the
// pause before each doubling up to 100 ms.
TEST_F(SidecarTest, HealthWaitAsksAtOnceThenBacksOffToTheInterval) {
  auto o = options();
  std::vector<std::chrono::steady_clock::time_point> asked;
  // The owner is asked once per try, before any request, which makes this function a probe for the
  // times of the tries.
  o.listener_owner = [&](pid_t, std::uint16_t) {
    asked.push_back(clock_.now());
    return ListenerOwner::Other;  // no request, so every try is spent
  };
  SidecarManager m(std::move(o));
  auto spawned = clock_.now();
  auto started = m.start(app_, std::nullopt, false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Health check failed after 90 attempts: sing-box did not respond at /configs");
  constexpr std::size_t kQuick = 51;  // at 0, 2, ... 100 ms
  // 51 quick asks and 90 attempts, 141 in all.
  ASSERT_EQ(asked.size(), kQuick + 90);
  std::vector<std::chrono::steady_clock::duration> gaps;
  // The first gap is measured from the moment before the start, the others from the try before.
  for (std::size_t i = 0; i < asked.size(); ++i) gaps.push_back(asked[i] - (i == 0 ? spawned : asked[i - 1]));
  EXPECT_EQ(gaps[0], 0ms);
  EXPECT_TRUE(std::all_of(gaps.begin() + 1, gaps.begin() + kQuick, [](auto g) { return g == 2ms; }));
  EXPECT_EQ(std::vector(gaps.begin() + kQuick, gaps.begin() + kQuick + 8),
            (std::vector<std::chrono::steady_clock::duration>{2ms, 4ms, 8ms, 16ms, 32ms, 64ms, 100ms, 100ms}));
  // Six doubling pauses, 2 to 64 ms, come first; from the seventh attempt on the pause is 100 ms,
  // as 128 would pass the limit.
  EXPECT_TRUE(std::all_of(gaps.begin() + kQuick + 6, gaps.end(), [](auto g) { return g == 100ms; }));
}

// The engine ends on the second try (before its request): its last words are
// the start's error, at once, with nothing left to kill.
TEST_F(SidecarTest, EngineThatEndsDuringTheHealthWaitFailsTheStartWithItsOwnWords) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<int> code;
    std::optional<int> signal;
    std::string text;
  };
  // The cases fix which line is chosen. FATAL wins over the WARN before it and the INFO after it,
  // without its colour codes and carriage return. Of two ERROR lines the last one counts, a panic
  // line is taken and the blank line after it skipped. With no lines at all, the exit code or the
  // signal makes the text.
  std::vector<Case> cases = {
      {{"+0000 2026-01-01 10:00:00 WARN[0000] clash api: weak secret",
        "\x1b[31mFATAL\x1b[0m[0000] start service: start inbound/mixed[mixed-in]: listen tcp 127.0.0.1:2080: bind: "
        "address already in use\r",
        "  INFO[0000] closing  "},
       1,
       std::nullopt,
       "FATAL[0000] start service: start inbound/mixed[mixed-in]: listen tcp 127.0.0.1:2080: bind: address already in "
       "use"},
      {{"ERROR[0000] first", "ERROR[0000] second"}, 1, std::nullopt, "ERROR[0000] second"},
      {{"INFO[0000] starting", "panic: runtime error", "   "}, 2, std::nullopt, "panic: runtime error"},
      {{}, 3, std::nullopt, "sing-box exited with code 3"},
      {{}, std::nullopt, SIGSEGV, "sing-box was ended by signal 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto o = options();
    int tries = 0;
    o.listener_owner = [&](pid_t pid, std::uint16_t) {
      // The end comes inside the second try. The lines are sent before the Terminated event, as
      // the start needs them in hand when it learns of the end.
      if (++tries == 2) {
        for (const auto& line : c.lines) {
          runner_.send(pid, {process::EventKind::Stderr, line, std::nullopt, std::nullopt});
        }
        runner_.send(pid, {process::EventKind::Terminated, {}, c.code, c.signal});
      }
      // Other means that no request goes out, so the end is the one thing that can finish the wait
      // early.
      return ListenerOwner::Other;
    };
    SidecarManager m(std::move(o));
    auto started = m.start(app_, std::nullopt, false);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, SidecarError::Kind::Exited);
    EXPECT_EQ(started.error().message(), c.text);
    EXPECT_EQ(m.status(), SidecarStatus::error(c.text));
    EXPECT_EQ(m.pid(), std::nullopt);
    EXPECT_EQ(tries, 2) << "no try after the end";
    EXPECT_TRUE(runner_.signals().empty()) << "nothing is killed";
    EXPECT_TRUE(app_.events().empty()) << "no connection was lost";
    // A failed start must also clear its record of the engine, or the next start would be refused
    // as already running.
    EXPECT_EQ(m.stop().error().kind, SidecarError::Kind::NotRunning) << "the failed start left nothing running";
  }
}

// With a clock that never moves by itself, only the engine's end can wake the
// start from its pause between tries.
TEST_F(SidecarTest, EngineEndWakesTheHealthWaitWithoutTheClock) {
  api_status_ = 0;  // the control API never comes up
  SidecarManager m(options());
  FakeClock blocking(FakeClock::Sleeps::Block);
  // Puts the blocking clock in place until the end of the test. It is declared after that clock,
  // so the switch back happens before the clock is destroyed.
  testing::Swap<testing::SwitchedClock, Clock> swap(switched_clock_, blocking);
  auto at = blocking.now();
  // Begins as a success, so the failure checked below must have been written by the thread; it is
  // read after the join.
  std::expected<void, SidecarError> started;
  std::thread starter([&] { started = m.start(app_, std::nullopt, false); });
  // One sleeper means that the start has reached a pause. Sending the end earlier would not test
  // the waking.
  bool pausing = zentor::testing::wait_for([&] { return blocking.sleepers() == 1; });
  EXPECT_TRUE(pausing);
  runner_.send(40001, {process::EventKind::Stderr, "FATAL[0000] start service: bind: address already in use",
                       std::nullopt, std::nullopt});
  runner_.send(40001, {process::EventKind::Terminated, {}, 1, std::nullopt});
  // If the start never paused, this moves the clock so that the thread can still finish and the
  // join does not hang the test.
  if (!pausing) blocking.advance(1h);
  starter.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "FATAL[0000] start service: bind: address already in use");
  // The time has not moved, so the engine's end woke the start and not a timeout.
  EXPECT_EQ(blocking.now(), at);
  EXPECT_EQ(m.status().kind, Kind::Error);
}

TEST_F(SidecarTest, StopWaitsForTheEnginesEndNotForTheClock) {
  SidecarManager m(options());
  auto pid = start_running(m);
  runner_.set_defer_end_events(true);  // SIGTERM ends it; its watcher hears of that when the test says
  FakeClock blocking(FakeClock::Sleeps::Block);
  // Swapped after the start, which needs the clock that moves by itself.
  testing::Swap<testing::SwitchedClock, Clock> swap(switched_clock_, blocking);
  auto at = blocking.now();
  std::thread stopper([&] { EXPECT_TRUE(m.stop()); });
  // The stop has sent its SIGTERM and now waits; the deferred event below is what it waits for.
  bool waiting = zentor::testing::wait_for([&] { return blocking.sleepers() == 1; });
  EXPECT_TRUE(waiting);
  runner_.send(pid, {process::EventKind::Terminated, {}, std::nullopt, SIGTERM});
  if (!waiting) blocking.advance(1h);
  stopper.join();
  EXPECT_EQ(blocking.now(), at);
  // No SIGKILL: the end was heard within the grace period, which on this clock never runs out.
  EXPECT_EQ(runner_.signals(), (std::vector<std::pair<std::uint32_t, int>>{{pid, SIGTERM}}));
  EXPECT_EQ(m.status().kind, Kind::Stopped);
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(SidecarTest, StopEndsAnEngineThatHeedsSigterm) {
  SidecarManager m(options());
  auto pid = start_running(m);
  auto before = clock_.slept();
  ASSERT_TRUE(m.stop());
  EXPECT_EQ(m.status().kind, Kind::Stopped);
  EXPECT_EQ(m.pid(), std::nullopt);
  // Set by a stop that had an engine to end. The watcher of the engine can tell from such a stop
  // that no connection was lost.
  EXPECT_TRUE(INTENTIONAL_SHUTDOWN);
  EXPECT_EQ(runner_.signals(), (std::vector<std::pair<std::uint32_t, int>>{{pid, SIGTERM}}));
  EXPECT_EQ(clock_.slept() - before, 0ms) << "the engine's end is heard, not polled for";
  EXPECT_TRUE(app_.events().empty()) << "an intended stop is not a lost connection";
}

TEST_F(SidecarTest, StopKillsAnEngineThatIgnoresSigterm) {
  SidecarManager m(options());
  auto pid = start_running(m, /*tun=*/false);
  // Set after the start, so the engine comes up as usual and refuses to end at the stop.
  runner_.set_ignore_term(true);
  log::Capture capture;
  auto before = clock_.slept();
  ASSERT_TRUE(m.stop());
  // The signal 0 between the two asks whether the process is still there, so SIGKILL is not sent
  // to an engine that has already gone.
  EXPECT_EQ(runner_.signals(), (std::vector<std::pair<std::uint32_t, int>>{{pid, SIGTERM}, {pid, 0}, {pid, SIGKILL}}));
  EXPECT_TRUE(capture.contains(fmt::format("sing-box (pid: {}) did not terminate, sending SIGKILL", pid)));
  EXPECT_EQ(clock_.slept() - before, 3000ms) << "3 s of grace; the end after SIGKILL is heard at once";
  EXPECT_EQ(m.status().kind, Kind::Stopped);
  EXPECT_FALSE(runner_.alive(pid));
}

TEST_F(SidecarTest, CrashWhileRunningIsReportedOnce) {
  SidecarManager m(options());
  auto pid = start_running(m);
  log::Capture capture;
  // The literal is split because b, a and d are hex digits: in one piece they would be read as
  // part of the \x escape.
  runner_.send(pid, {process::EventKind::Stderr,
                     "\xFF"
                     "bad bytes\r",
                     std::nullopt, std::nullopt});
  // An Error event is logged and does not end the run; the crash that follows still has to be
  // noticed.
  runner_.send(pid, {process::EventKind::Error, "pipe broke", std::nullopt, std::nullopt});
  runner_.crash(pid);
  EXPECT_EQ(m.status().kind, Kind::Stopped);
  EXPECT_EQ(m.pid(), std::nullopt);
  EXPECT_EQ(app_.payloads("connection-state-changed"), (std::vector<nlohmann::json>{"Error"}));
  EXPECT_EQ(count_records(capture, "sing-box process died unexpectedly \u2014 connection lost"), 1u);
  EXPECT_TRUE(capture.contains("[sing-box] process terminated with status: code: None, signal: Some(11)"));
  EXPECT_TRUE(capture.contains("[sing-box error] pipe broke"));
  std::lock_guard lock(lines_mutex_);
  // The invalid byte FF arrives as the replacement character U+FFFD, EF BF BD in UTF-8, and the
  // trailing carriage return is gone.
  EXPECT_EQ(lines_, (std::vector<std::string>{"\xEF\xBF\xBD"
                                              "bad bytes"}));
}

TEST_F(SidecarTest, StopDuringTheLaunchWinsOverTheStart) {
  SidecarManager m(options());
  // Replaces the fixture's spawn function, so no control API comes up; the start has to notice the
  // stop before it waits for one.
  runner_.on_spawn([&](const process::Command&) -> std::expected<std::uint32_t, std::string> {
    // Arrives between the running test and the spawn: nothing to signal yet.
    EXPECT_TRUE(m.stop());
    EXPECT_EQ(m.status().kind, Kind::Stopped);
    return 777u;
  });
  auto started = m.start(app_, std::nullopt, false);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "sing-box start was cancelled by a stop");
  EXPECT_EQ(m.status().kind, Kind::Stopped);
  EXPECT_EQ(m.pid(), std::nullopt);
  EXPECT_TRUE(INTENTIONAL_SHUTDOWN);
  // The pid becomes known after the stop has returned, so it is the start that must end this
  // engine. SIGKILL is sent directly, without a SIGTERM and its grace.
  EXPECT_EQ(runner_.signals(), (std::vector<std::pair<std::uint32_t, int>>{{777u, SIGKILL}}));
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(SidecarTest, StopThatEndsAfterANewStartLeavesThatStartsStatus) {
  SidecarManager m(options());
  start_running(m);
  bool restarted = false;
  // The callback runs inside m.stop() and calls m.start(), so the manager must not hold a lock
  // that a start needs while it sends a signal.
  runner_.on_signal([&](std::uint32_t, int sig) {
    // While the stop ends the old engine, a new start passes (Stopping is not running).
    if (sig == SIGTERM && !restarted) {
      // Set before the new start, so a further SIGTERM cannot begin a third engine from here.
      restarted = true;
      EXPECT_EQ(m.status().kind, Kind::Stopping);
      stop_api();  // the old engine's control port is closing
      auto started = m.start(app_, std::nullopt, false);
      EXPECT_TRUE(started) << started.error().message();
    }
  });
  ASSERT_TRUE(m.stop());
  EXPECT_TRUE(restarted);
  // The old stop finishes after the new start, so it may write Stopped only if the status is still
  // its own.
  EXPECT_EQ(m.status().kind, Kind::Running);
  EXPECT_EQ(m.pid(), 40002u);
}

TEST_F(SidecarTest, EndOfAReplacedEngineDoesNotTouchTheNewOne) {
  SidecarManager m(options());
  auto first = start_running(m);
  runner_.set_defer_end_events(true);  // the old engine's end is reported late
  ASSERT_TRUE(m.stop());
  // The next start probes the port and would refuse one that still answers.
  stop_api();
  runner_.set_defer_end_events(false);
  auto second = start_running(m);
  ASSERT_NE(second, first);
  // Delivers the end of the first engine while the second is running. The manager has to match the
  // event to its engine; otherwise it would drop the new pid and report a lost connection.
  runner_.crash(first);
  EXPECT_EQ(m.status().kind, Kind::Running);
  EXPECT_EQ(m.pid(), second);
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(SidecarTest, TunModeRunsThePrivilegedCopyAndRestartKeepsTheMode) {
  SidecarManager m(options());
  // The elevated file does not exist yet. A TUN start must then fail and not fall back to the
  // plain engine, which lacks the privilege.
  auto missing = [&] { return m.start(app_, std::nullopt, true); }();
  ASSERT_FALSE(missing);
  std::string text = "Elevated sing-box binary not found. Please disable and re-enable TUN mode.";
  EXPECT_EQ(missing.error().message(), text);
  EXPECT_EQ(m.status(), SidecarStatus::error(text));

  // A set-user-id copy left by an earlier version is never run.
  std::filesystem::copy_file(engine_, elevated_);
  // The copy has the same bytes and so the same digest; the set-user-id bit alone is what makes
  // the start refuse it.
  ASSERT_EQ(::chmod(elevated_.c_str(), 04755), 0);
  auto set_id = m.start(app_, std::nullopt, true);
  ASSERT_FALSE(set_id);
  EXPECT_EQ(
      set_id.error().message(),
      "Elevated sing-box binary carries a set-user-id bit and is not run. Please disable and re-enable TUN mode.");
  EXPECT_TRUE(runner_.spawns().empty());

  ASSERT_EQ(::chmod(elevated_.c_str(), 0755), 0);
  start_running(m, /*tun=*/true);
  EXPECT_TRUE(m.tun_mode());
  EXPECT_EQ(runner_.spawns().back().program, elevated_.string());

  // The restart passes a configuration, and in TUN mode a check that cannot run fails the start,
  // so a passing one is scripted first.
  runner_.on_output([](const process::Command&) { return process::Output{"", "", 0, std::nullopt}; });
  // No mode is passed: the manager remembers that the engine ran in TUN mode and picks the
  // privileged copy again.
  auto restarted = m.restart(app_, "/cfg.json");
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(runner_.spawns().back().program, elevated_.string());
  EXPECT_EQ(runner_.spawns().back().args, (std::vector<std::string>{"run", "-c", "/cfg.json", "--disable-color"}));
  // Linux clears the parent-death signal when a program with file capabilities is executed, so
  // asking for it would have no effect.
  EXPECT_EQ(runner_.spawns().back().parent_death_signal, 0) << "the privileged copy would drop it anyway";
  EXPECT_TRUE(m.tun_mode());
}

TEST_F(SidecarTest, TunCheckThatCannotRunFailsTheStart) {
  std::filesystem::copy_file(engine_, elevated_);
  SidecarManager m(options());
  // The runner keeps its default of a program that cannot be started. In plain mode that is a
  // warning; here it ends the start and sets Error.
  auto started = m.start(app_, "/cfg.json", true);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Failed to run sing-box check: No such file or directory (os error 2)");
  EXPECT_EQ(m.status().kind, Kind::Error);
}

TEST_F(SidecarTest, RestartOfAStoppedEngineStillStarts) {
  SidecarManager m(options());
  // The stop inside the restart finds no engine; that failure is passed over, and the start goes
  // ahead in plain mode.
  ASSERT_TRUE(m.restart(app_, std::nullopt));
  EXPECT_EQ(m.status().kind, Kind::Running);
  EXPECT_FALSE(m.tun_mode());
}

TEST_F(SidecarTest, KillStaleDoesNothingWhileThePortIsFree) {
  SidecarManager m(options());
  log::Capture capture;
  m.kill_stale(sandbox_.home() / "sing-box-config.json");
  // No process lookup, no log record and no pause: the free port ends the call at once, so it
  // costs nothing at a normal start.
  EXPECT_TRUE(runner_.outputs().empty());
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(clock_.slept(), 0ms);
}

TEST_F(SidecarTest, KillStaleLeavesProcessesThatAreNotOurEngineAlone) {
  serve(200);  // the port is held by this very test process
  SidecarManager m(options());
  std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  // Both lookups name this process, each in the format of its own tool: a bare pid from lsof and a
  // users list for the second.
  runner_.on_output([&](const process::Command& c) {
    if (c.program == "lsof") return process::Output{fmt::format("{}\n", self), "", 0, std::nullopt};
    return process::Output{fmt::format("LISTEN users:((\"t\",pid={},fd=3))\n", self), "", 0, std::nullopt};
  });
  log::Capture capture;
  auto config = sandbox_.home() / "sing-box-config.json";
  m.kill_stale(config);
  std::uint16_t port = CLASH_API_PORT;
  EXPECT_TRUE(
      capture.contains(fmt::format("[kill_stale] Port {} is in use, attempting to kill stale sing-box process", port)));
  auto calls = runner_.outputs();
  // Two lookups and no more: lsof by port, then the list of listening sockets filtered by source
  // port.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-t", "-i", fmt::format(":{}", port)}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-tlnp", fmt::format("sport = :{}", port)}));
  // A signal here would have gone to the test itself. Holding the port is not enough; the process
  // must also be an engine of this data folder.
  EXPECT_TRUE(runner_.signals().empty());
  EXPECT_FALSE(capture.contains("Killing stale process"));
  // The pause after the lookups is taken even though nothing was killed.
  EXPECT_EQ(clock_.slept(), 500ms);
  EXPECT_TRUE(capture.contains(fmt::format(
      "[kill_stale] pid {} holds port {} but is not an engine of this data folder; leaving it alone", self, port)));
}

}  // namespace
}  // namespace zentor::core
