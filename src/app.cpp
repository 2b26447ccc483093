/*
 * Brings the process up and down around one app handle and one services object, which background
 * threads and runtime tasks share by reference. setup_app mends what a dead program left while
 * nothing else is running, and then starts the work that runs beside it. The same helper ends
 * privileged engines both at start-up and at exit. Failures take two ways: an error text goes back
 * to the caller, while a thread or window that cannot be had ends in log::fatal.
 */
#include "app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "commands/build_info.hpp"
#include "config/storage.hpp"
#include "core/elevation.hpp"
#include "core/engine_processes.hpp"
#include "core/sidecar.hpp"
#include "proxy/manager.hpp"
#include "server/store.hpp"
#include "shell/connection_listener.hpp"
#include "shell/manifest.hpp"
#include "shell/tray_icon.hpp"
#include "utils/fd.hpp"
#include "utils/folder_lock.hpp"
#include "utils/memory.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"

namespace zentor::app {

log::InitOutcome start_process(LogFallback fallback) {
  std::signal(SIGPIPE, SIG_IGN);
  memory::use_one_heap();
  auto outcome = log::init_from_environment();
  // With Stdout neither branch runs, so whatever init_from_environment set up stays in force; Drop
  // and Stderr replace it only when there is no log file.
  if (!outcome.to_file && fallback == LogFallback::Drop) {
    log::install(log::Filter::info(), nullptr);
  } else if (!outcome.to_file && fallback == LogFallback::Stderr) {
    // Shared ownership lets copies of the sink lock one and the same mutex. The line is formatted
    // before the lock is taken, so the lock covers just the write and keeps lines of different
    // threads apart.
    auto mutex = std::make_shared<std::mutex>();
    log::install(log::Filter::info(), [mutex](const log::Record& r) {
      std::string line = log::format_line(r, false);
      std::lock_guard lock(*mutex);
      (void)write_all(STDERR_FILENO, line);
    });
  }
  log::info("zentor_lib", "{}", commands::build_record_message());
  return outcome;
}

core::Services& build_services(shell::AppHandle& app, core::Seams seams) {
  return *new core::Services(app, std::move(seams));
}

namespace {

// Ends the privileged engine copies of this data folder (SIGTERM); those of
// other data folders, other users' included, are theirs to end.
void end_elevated_engines(const shell::AppHandle& app, process::Runner& runner) {
  auto config = core::engine_config_path(app);
  auto elevated = core::get_elevated_binary_path(app);
  // Without both paths an engine cannot be matched to this folder, so nothing is signalled.
  if (!config || !elevated) return;
  for (auto pid : core::engines_running_config(*config, *elevated)) {
    log::info("zentor_lib", "Ending the privileged engine of this data folder (pid: {})", pid);
    (void)runner.signal(pid, SIGTERM);
  }
}

void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

}  // namespace

void repair_left_behind(shell::AppHandle& app, proxy::macos::ToolRunner& tools, Clock& clock) {
  auto dir = app.app_data_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  // The lock is taken before any process is judged. Failing to get it is only logged, and the
  // repair still goes on.
  if (!folder_lock::hold(*dir)) log::warn("zentor_lib", "Could not open the lock file of the data folder");
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Our own pid is left out because pids are reused: a dead program's record may carry the number
  // this process now has, and would otherwise count as live.
  auto live = [&](std::uint32_t pid) { return pid != self && folder_lock::held_by(pid, *dir); };
  // Example: engine 500 with parent 400 is kept while 400 holds this folder's lock. An engine
  // whose parent cannot be found counts as not owned.
  auto owned = [&](std::uint32_t pid) {
    auto parent = core::parent_of(pid);
    return parent && live(*parent);
  };
  (void)core::end_orphan_engines(*dir / core::kEngineConfigFileName, owned, clock);
  proxy::repair_left_proxy(app, tools, live);
}

std::expected<void, std::string> setup_app(shell::AppHandle& app, core::Services& services, DesktopSetup desktop) {
  repair_left_behind(app, *services.seams.tools, *services.seams.clock);
  if (auto tray = shell::setup_tray(app, services); !tray) return tray;
  if (desktop.show_requests) {
    try {
      // std::thread copies its arguments, hence std::ref for the handle. The thread is detached
      // and never joined, so the handle must outlive it.
      std::thread(serve_show_requests, std::move(*desktop.show_requests), std::ref(app)).detach();
    } catch (const std::system_error&) {
      log::fatal("failed to spawn thread");
    }
  }
  // A save killed before its rename leaves a full copy of a store behind.
  if (auto dir = app.app_data_dir()) config::remove_stale_temp_files(*dir);
  services.open_activity(app);
  // The tasks capture references and may run after setup_app has returned; build_services never
  // deletes the services for this reason.
  if (desktop.startup_cleanup) runtime::spawn([&app, &services] { startup_cleanup(app, services); });
  if (desktop.read_servers_ahead) runtime::spawn([&app] { (void)server::servers_snapshot(app); });
  // An empty hook is skipped; only one that is set and returns false is fatal.
  if (desktop.hook_main_window && !desktop.hook_main_window()) log::fatal("main window not found");
  shell::register_connection_state_listener(app, services);
  return {};
}

void serve_show_requests(single_instance::ShowReceiver requests, shell::AppHandle& app) {
  while (requests.receive()) {
    log::debug("zentor_lib", "Show request from a second launch");
    app.show_main_window();
  }
}

void startup_cleanup(shell::AppHandle& app, core::Services& services) {
  end_elevated_engines(app, *services.seams.runner);
  if (auto config = core::engine_config_path(app)) services.supervisor.kill_stale(*config);
}

void on_exit(const shell::AppHandle& app, const core::Services& services) {
  end_elevated_engines(app, *services.seams.runner);
  write_stderr("[zentor] Cleaned up sing-box on exit\n");
}

void build_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void*) -> void* {
        (void)manifest::current();
        return nullptr;
      },
      nullptr);
  // Released before the result is checked, so both outcomes free it. The error number is in rc, as
  // pthread calls return it instead of setting errno.
  pthread_attr_destroy(&attr);
  if (rc != 0) log::fatal(fmt::format("unable to create thread with 8MiB stack: {}", process::os_error_text(rc)));
  pthread_join(thread, nullptr);
}

}  // namespace zentor::app
