// The setup hook, the tray's clicks and Quit, the start-up clean-up and the exit
// handler, with scripted processes and an in-memory tray.
#include "app.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/proxy.hpp"
#include "core/integrity.hpp"
#include "core/logs.hpp"
#include "core/ports.hpp"
#include "core/services.hpp"
#include "core/stats.hpp"
#include "proxy/macos.hpp"
#include "shell/quit.hpp"
#include "shell/tray_icon.hpp"
#include "support/fake_engine_api.hpp"
#include "support/fake_process.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "tools/engine/engine_harness.hpp"
#include "tray/menu.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace zentor::app {
namespace {

using zentor::testing::FakeRunner;
using zentor::testing::free_port;
using zentor::testing::wait_for;

namespace eng = zentor::testing::engine;

// A privileged engine copy of the data folder `dir` running that folder's
// configuration, as TUN mode leaves it: "DIR/sing-box-elevated run -c
// DIR/sing-box-config.json" (the stand-in engine under that name).
std::unique_ptr<eng::EngineProcess> start_elevated_engine(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto program = dir / "sing-box-elevated";
  std::filesystem::copy_file(eng::engine_path(), program, std::filesystem::copy_options::overwrite_existing);
  auto config = dir / "sing-box-config.json";
  eng::write_file(config, eng::program_config(eng::Ports{}, eng::free_port(), "secret").dump(2));
  return std::make_unique<eng::EngineProcess>(dir, config, eng::Env{}, program);
}

// The exact signal list expected from the runner: one SIGTERM to this process. Comparing whole
// lists also catches a signal sent to a second engine.
std::vector<std::pair<std::uint32_t, int>> terms_of(std::uint32_t pid) { return {{pid, SIGTERM}}; }

// An application whose tray creation the test can watch or make fail.
class RecordingApp final : public shell::AppHandle {
 public:
  // The base is initialised first and the members in declaration order, so the services are built
  // before tray_, and the base receives tray_ before its constructor has run.
  explicit RecordingApp(core::Seams seams) : AppHandle(tray_), services(*this, std::move(seams)), tray_(*this) {}
  // Runs the work at once on the calling thread, as there is no main loop here.
  void post_main(std::function<void()> fn) override { fn(); }
  std::optional<tray::TrayRecord> tray_record(std::string_view id) const { return tray_.tray_record(id); }

  core::Services services;
  // Shared by the tray and the test's window hook, so one list shows their relative order.
  std::vector<std::string> steps;
  // Sampled when the tray is created: whether the activity state already existed then.
  bool logs_at_tray = false;
  // When not empty, create_tray fails with this text.
  std::string tray_error;

 protected:
  void deliver(std::string_view, const nlohmann::json&) override {}

 private:
  class Tray final : public tray::MemoryTray {
   public:
    explicit Tray(RecordingApp& app) : MemoryTray(app), app_(app) {}
    std::expected<void, std::string> create_tray(tray::TrayIcon spec) override {
      // Recorded before the failure check, so a refused creation still counts as a step.
      app_.steps.push_back("tray");
      app_.logs_at_tray = app_.services.activity != nullptr;
      if (!app_.tray_error.empty()) return std::unexpected(app_.tray_error);
      return MemoryTray::create_tray(std::move(spec));
    }

   private:
    RecordingApp& app_;
  };
  Tray tray_;
};

class SetupHookTest : public zentor::testing::SandboxTest {
 protected:
  // Handed by pointer to the services in each test; as a fixture member it outlives the
  // applications local to the test bodies.
  FakeRunner runner_;
};

TEST_F(SetupHookTest, DesktopStepsRunInOrder) {
  RecordingApp app{core::Seams{.runner = &runner_}};
  auto [sender, receiver] = single_instance::make_show_channel();
  DesktopSetup desktop;
  // Only the receiving end moves into the set-up; the test keeps the sender to play the part of
  // later launches.
  desktop.show_requests = std::move(receiver);
  desktop.startup_cleanup = true;
  desktop.hook_main_window = [&] {
    app.steps.push_back("window");
    // By the time the window is hooked both states must exist, whereas the tray is created without
    // the activity state.
    EXPECT_TRUE(app.services.activity && app.services.statistics);
    return true;
  };
  ASSERT_TRUE(setup_app(app, app.services, std::move(desktop)));
  EXPECT_EQ(app.steps, (std::vector<std::string>{"tray", "window"}));
  EXPECT_FALSE(app.logs_at_tray) << "the tray comes before the activity states";

  auto tray = app.tray_record(tray::kTrayId);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->image, tray::TrayImage::Disconnected);
  EXPECT_EQ(tray->menu, tray::startup_menu());
  EXPECT_EQ(tray->tooltip, "Zentor");

  // Ten show requests from second launches: ten show-and-focus attempts.
  for (int i = 0; i < 10; ++i) sender.send();
  // Polled, because the requests travel through the channel and need not have been handled when
  // send returns.
  EXPECT_TRUE(wait_for([&] { return app.main_window_show_requests() == 10; }));
  runtime::wait_idle();
}

TEST_F(SetupHookTest, HeadlessSetupRunsNoCleanupButKeepsTheTray) {
  RecordingApp app{core::Seams{.runner = &runner_}};
  // No DesktopSetup is passed, so the defaults apply: neither the clean-up nor a window hook is
  // asked for.
  ASSERT_TRUE(setup_app(app, app.services));
  runtime::wait_idle();
  EXPECT_TRUE(runner_.outputs().empty()) << "no port clean-up";
  EXPECT_TRUE(runner_.signals().empty());
  EXPECT_TRUE(app.tray_record(tray::kTrayId));
  EXPECT_TRUE(app.services.activity);
}

TEST_F(SetupHookTest, LeftOverTemporaryStoreFilesGoAtStartUp) {
  // A save killed between writing its temporary file and the rename.
  const auto dir = sandbox_.data_dir();
  std::filesystem::create_directories(dir);
  // The number at the end of a temporary file's name is the id of the process that wrote it. An id
  // whose process has ended marks the file as abandoned.
  const int ended = zentor::testing::ended_process_id();
  ASSERT_GT(ended, 0);
  const std::filesystem::path left[] = {dir / fmt::format(".servers.json.tmp.{}", ended),
                                        dir / fmt::format(".logs.json.tmp.{}", ended)};
  for (const auto& path : left) std::ofstream(path) << "[]";
  // Same name pattern but with the running process's id, so the clean-up has to tell a live writer
  // from a dead one.
  const auto own = dir / fmt::format(".config.json.tmp.{}", ::getpid());
  std::ofstream(own) << "{}";
  RecordingApp app{core::Seams{.runner = &runner_}};
  ASSERT_TRUE(setup_app(app, app.services));
  runtime::wait_idle();
  for (const auto& path : left) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists(own)) << "this process may be saving it";
}

TEST_F(SetupHookTest, TrayFailureStopsTheHookBeforeAnythingElse) {
  RecordingApp app{core::Seams{.runner = &runner_}};
  app.tray_error = "no tray for you";
  bool window_hooked = false;
  DesktopSetup desktop;
  desktop.startup_cleanup = true;
  // The assignment's value is also the hook's result, so a call would both set the flag and report
  // success.
  desktop.hook_main_window = [&] { return window_hooked = true; };
  auto result = setup_app(app, app.services, std::move(desktop));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no tray for you");
  // Waiting comes before the checks for absent effects, so that background work still under way
  // cannot slip past them.
  runtime::wait_idle();
  EXPECT_FALSE(window_hooked);
  EXPECT_EQ(app.services.activity, nullptr);
  EXPECT_TRUE(runner_.outputs().empty());
}

TEST_F(SetupHookTest, StartupCleanupEndsThisFoldersPrivilegedEnginesThenFreesTheControlPort) {
  zentor::testing::TestApp app;
  zentor::testing::FakeClock clock;
  core::Services services(app, core::Seams{.clock = &clock, .runner = &runner_});
  auto ours = start_elevated_engine(sandbox_.data_dir());
  // Same program name and same form of command line, but in another folder: matching by name alone
  // would signal this one too.
  auto theirs = start_elevated_engine(sandbox_.home() / "other" / "com.zentor.app");
  // Something holds the control port: the clean-up looks for its processes.
  zentor::testing::FakeEngineApi holder;
  holder.start();
  startup_cleanup(app, services);
  EXPECT_EQ(runner_.signals(), terms_of(ours->pid())) << "only the engine of this data folder";
  auto calls = runner_.outputs();
  // An assertion rather than an expectation, since the next line reads the first element.
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "lsof");
}

TEST_F(SetupHookTest, ExitHandlerEndsThisFoldersPrivilegedEnginesAndSaysSo) {
  zentor::testing::TestApp app;
  core::Services services(app, core::Seams{.runner = &runner_});
  auto ours = start_elevated_engine(sandbox_.data_dir());
  auto theirs = start_elevated_engine(sandbox_.home() / "other" / "com.zentor.app");
  auto err_file = sandbox_.home() / "stderr";
  // Keeps a duplicate of the real stderr, because dup2 below replaces descriptor 2 itself; the
  // duplicate is what restores it after both calls.
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  on_exit(app, services);
  EXPECT_EQ(runner_.signals(), terms_of(ours->pid()));
  // With no engine of its own the line is written all the same.
  ours.reset();
  on_exit(app, services);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Still the one signal from the first call: the second found no engine of this folder, and the
  // other folder's engine was left alone.
  EXPECT_EQ(runner_.signals().size(), 1u);
  // Unlike the start-up clean-up, which runs lsof, the exit handler runs no tool.
  EXPECT_TRUE(runner_.outputs().empty());
  std::stringstream text;
  text << std::ifstream(err_file).rdbuf();
  EXPECT_EQ(text.str(), "[zentor] Cleaned up sing-box on exit\n[zentor] Cleaned up sing-box on exit\n");
}

// There is no result to compare; the test passes once build_context returns without crashing.
TEST(Context, BuildsOnItsOwnThread) {
  build_context();
  SUCCEED();
}

// --- the tray's clicks and Quit -----------------------------------------------

class TrayQuitTest : public zentor::testing::SandboxTest {
 protected:
  void SetUp() override {
    // Engines of other tests may hold the usual control port.
    core::CLASH_API_PORT = free_port();
    engine_ = sandbox_.home() / "sing-box";
    // Plain text is enough, as spawning is faked and the file is not executed. It must exist
    // before its digest is taken below, so that the expected digest matches its content.
    std::ofstream(engine_) << "engine";
    core::SidecarManager::Options o;
    o.locate_engine = [this](const host::Host&) { return std::optional(engine_); };
    o.expected_digest = core::compute_file_hash(engine_).value();
    o.listener_owner = zentor::testing::fake_engine_listener_owner;
    services_ = std::make_unique<core::Services>(app_, core::Seams{.clock = &clock_, .runner = &runner_}, std::move(o));
    // networksetup runs through the fake runner, as the services' own tool runner does.
    runner_.on_spawn([this](const process::Command&) -> std::expected<std::uint32_t, std::string> {
      // Starting the fake API stands in for the engine coming up; the on_end callback stops it
      // again, so the API answers only while the pretend process lives.
      api_.start();
      return 41000;
    });
    runner_.on_end([this](std::uint32_t) { api_.stop(); });
    runner_.on_output([this](const process::Command& c) -> std::expected<process::Output, std::string> {
      // Matches calls such as "-setwebproxystate", a network service, "off". The engine's status
      // is noted at that very moment, which lets a test prove the order of the two shutdown steps.
      if (c.program.ends_with("networksetup") && c.args.size() == 3 && c.args[2] == "off") {
        std::lock_guard lock(mutex_);
        status_at_proxy_off_.push_back(services_->supervisor.status());
      }
      // Each command gets this same empty answer, whether or not it was recorded above.
      return process::Output{"", "", 0, std::nullopt};
    });
    // Creates the tray under kTrayId, which the simulated clicks in the tests address.
    ASSERT_TRUE(shell::setup_tray(app_, *services_));
  }

  // Returns the first argument of each switch-off call in the order run, so a test can compare
  // both the kinds of proxy and their sequence.
  std::vector<std::string> proxy_off_calls() const {
    std::vector<std::string> out;
    for (const auto& c : runner_.outputs()) {
      if (c.program.ends_with("networksetup") && c.args.size() == 3 && c.args[2] == "off") out.push_back(c.args[0]);
    }
    return out;
  }

  zentor::testing::FakeClock clock_;
  FakeRunner runner_;
  zentor::testing::FakeEngineApi api_;
  zentor::testing::TestApp app_;
  // Declared after the clock, runner and application it refers to, so it is destroyed before them.
  std::unique_ptr<core::Services> services_;
  std::filesystem::path engine_;
  // Guards status_at_proxy_off_, which the runner's callback fills while the test body reads it.
  mutable std::mutex mutex_;
  std::vector<core::SidecarStatus> status_at_proxy_off_;
};

TEST_F(TrayQuitTest, ItemsOtherThanShowAndQuitGoToTheFrontEnd) {
  // The empty id is included to show that an unknown item is forwarded as it is, not dropped.
  for (const char* id : {"connect_disconnect", "srv_abc", "mode_tun", ""})
    shell::on_tray_menu_event(app_, *services_, id);
  EXPECT_EQ(app_.payloads("tray-action"),
            (std::vector<nlohmann::json>{"connect_disconnect", "srv_abc", "mode_tun", ""}));
  EXPECT_EQ(app_.main_window_show_requests(), 0);

  // Without this the four forwarded actions would still be listed, and the check below that
  // showing the window emits nothing would fail.
  app_.clear_events();
  ASSERT_TRUE(app_.click_tray_item(tray::kTrayId, "show_window"));
  EXPECT_EQ(app_.main_window_show_requests(), 1);
  EXPECT_TRUE(app_.events().empty());
  EXPECT_FALSE(app_.exit_requested());
}

TEST_F(TrayQuitTest, QuitWhileDisconnectedWarnsAndExitsZero) {
  // Has to exist before the click, so that the warning logged during the quit is captured.
  log::Capture capture;
  ASSERT_TRUE(app_.click_tray_item(tray::kTrayId, "quit"));
  // The click may return before the quit has finished, so the exit request is awaited; the
  // assertion stops the test if it does not come.
  ASSERT_TRUE(wait_for([&] { return app_.exit_requested().has_value(); }));
  EXPECT_EQ(app_.exit_requested(), 0);
  bool warned = false;
  for (const auto& r : capture.records()) {
    // Level, target and text must all match within one record. A failed stop is only logged and
    // does not change the exit code.
    if (r.level == log::Level::Warn && r.target == "zentor_lib::tray" &&
        r.message == "Error stopping sidecar on quit: sing-box sidecar is not running") {
      warned = true;
    }
  }
  EXPECT_TRUE(warned) << capture.text();
  EXPECT_TRUE(proxy_off_calls().empty());
}

TEST_F(TrayQuitTest, QuitWhileConnectedSwitchesTheProxyOffThenStopsTheEngine) {
  auto& manager = services_->supervisor;
  ASSERT_TRUE(manager.start(app_, std::nullopt, false));
  // Makes the proxy manager hold ports, which is what gives the quit something to switch off.
  ASSERT_TRUE(commands::set_system_proxy(app_, services_->proxy, proxy::macos::runner(services_->seams.tools), 1080));
  // Called directly rather than through a click, so the results can be checked as soon as it
  // returns.
  shell::quit_from_tray(app_, *services_);
  EXPECT_EQ(app_.exit_requested(), 0);
  EXPECT_EQ(manager.status().kind, core::SidecarStatus::Kind::Stopped);
  // The user's traffic stops pointing at the engine before the engine goes.
  EXPECT_EQ(proxy_off_calls(),
            (std::vector<std::string>{"-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate"}));
  {
    std::lock_guard lock(mutex_);
    // This loop would pass on an empty list; the three calls expected above ensure that there are
    // samples to check.
    for (const auto& s : status_at_proxy_off_) EXPECT_EQ(s.kind, core::SidecarStatus::Kind::Running);
  }
  EXPECT_FALSE(services_->proxy.held_ports()) << "the manager was released";
  // A connect still under way when the quit began starts no engine afterwards.
  auto late = manager.start(app_, std::nullopt, false);
  // Quitting is final for the supervisor: a later start is refused with the quitting text,
  // although the engine has already stopped.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), core::kQuittingText);
}

TEST_F(TrayQuitTest, QuitWithoutAProxyManagerRunsNoProxyTool) {
  auto& manager = services_->supervisor;
  // The engine runs but set_system_proxy was not called, so the quit must stop the engine without
  // touching the system's proxy settings.
  ASSERT_TRUE(manager.start(app_, std::nullopt, false));
  shell::quit_from_tray(app_, *services_);
  EXPECT_EQ(app_.exit_requested(), 0);
  EXPECT_EQ(manager.status().kind, core::SidecarStatus::Kind::Stopped);
  EXPECT_TRUE(proxy_off_calls().empty());
}

}  // namespace
}  // namespace zentor::app
