#include "core/sidecar.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/elevation.hpp"
#include "core/engine_log.hpp"
#include "core/engine_processes.hpp"
#include "core/health.hpp"
#include "core/integrity.hpp"
#include "core/port_owner.hpp"
#include "core/ports.hpp"
#include "utils/clock.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zentor::core {

std::atomic<bool> INTENTIONAL_SHUTDOWN{false};

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "zentor_lib::core::sidecar";

constexpr std::uint32_t kHealthAttempts = 90;
// An engine starts answering a few milliseconds after it is able to, so for
// the first kHealthQuickSpell of the wait it is asked every kHealthFirstPause
// (plus the ask's own time). These quick asks are not among the attempts and
// log nothing: an engine still starting refuses them. After the spell come
// the attempts, the pause before each doubling from kHealthFirstPause up to
// kHealthInterval, so an engine that is slow to start has as long as before.
constexpr auto kHealthQuickSpell = 100ms;
constexpr auto kHealthFirstPause = 2ms;
constexpr auto kHealthInterval = 100ms;
constexpr auto kHealthRequestTimeout = 1s;
// How long the engine is given to end after SIGKILL.
constexpr auto kAfterKillPause = 500ms;
constexpr auto kRestartPause = 500ms;
constexpr auto kStaleSettle = 500ms;

// How much of a crash's trace goes to the diagnostic log.
constexpr std::size_t kCrashOutputCap = 64 * 1024;

constexpr std::string_view kCancelledText = "sing-box start was cancelled by a stop";

// Every engine error-output line feeds the classifier, which logs FATAL, ERROR
// and WARN lines and tells the upstream monitor about failures.
void default_stderr_line(std::string_view line, host::Host& app) { log_singbox_stderr_line(line, app); }

std::string debug_optional(const std::optional<int>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Whether something accepts TCP connections on 127.0.0.1 at the port.
bool port_answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

// One spawned engine as its watcher sees it: its end and its last words. The
// watcher thread writes; start and stop wait on it instead of polling.
struct EngineRun {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::optional<int> code;
  std::optional<int> signal;
  std::string last_error_line;  // the last FATAL or ERROR line, cleaned
  std::string last_line;        // the last non-empty line, cleaned
  std::string crash_line;       // the first line of a Go crash, once its trace began
  std::string crash_output;     // the crash's lines, for the diagnostic log

  void heard(std::string_view raw) {
    std::string cleaned = strip_control_sequences(raw);
    std::string_view line = process::trim(cleaned);
    if (line.empty()) return;
    auto level = engine_line_level(line);
    std::lock_guard lock(mutex);
    last_line = line;
    if (level == EngineLineLevel::Fatal || level == EngineLineLevel::Error) last_error_line = line;
    if (crash_output.empty() && (line.starts_with("panic:") || line.starts_with("fatal error:"))) {
      crash_output = line;
    } else if (!crash_output.empty() && crash_output.size() < kCrashOutputCap) {
      if (crash_line.empty() && line.starts_with("goroutine "))
        crash_line = crash_output.substr(0, crash_output.find('\n'));
      crash_output += '\n';
      crash_output += line;
    }
  }

  // The crash's whole output once the engine crashed, else the empty text.
  std::string crash_report() {
    std::lock_guard lock(mutex);
    return crash_line.empty() ? std::string() : crash_output;
  }

  void end(std::optional<int> exit_code, std::optional<int> exit_signal) {
    {
      std::lock_guard lock(mutex);
      ended = true;
      code = exit_code;
      signal = exit_signal;
    }
    ended_cv.notify_all();
  }

  // True once the engine has ended, waiting at most `timeout` for it.
  bool wait_end(Clock& clock, std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex);
    return clock.wait_until_done(lock, ended_cv, timeout, [this] { return ended; });
  }

  // What the user is told of an engine that ended during its start: the first
  // line of its crash, else its own last error line, else its last line, else
  // how it ended.
  std::string exit_text() {
    std::lock_guard lock(mutex);
    if (!crash_line.empty()) return crash_line;
    if (!last_error_line.empty()) return last_error_line;
    if (!last_line.empty()) return last_line;
    if (code) return fmt::format("sing-box exited with code {}", *code);
    if (signal) return fmt::format("sing-box was ended by signal {}", *signal);
    return "sing-box exited";
  }
};

namespace {

SidecarError exited_error(EngineRun& run) { return SidecarError{SidecarError::Kind::Exited, run.exit_text()}; }

// The control secret goes only to a listener of the engine that was started:
// another process may hold the port (the engine then fails to bind and ends).
// An engine that ends meanwhile ends the wait at once with its own words.
std::expected<void, SidecarError> wait_for_health_check(
    std::uint32_t pid, const std::function<ListenerOwner(pid_t, std::uint16_t)>& owner_of, EngineRun& run,
    Clock& clock) {
  bool foreign_reported = false;
  // The owner of the control port's listener now; the secret goes only to the engine.
  auto listener = [&](std::uint16_t port) {
    const auto owner = owner_of(static_cast<pid_t>(pid), port);
    if (owner == ListenerOwner::Other && !foreign_reported) {
      log::warn(kTarget, "Control port {} is held by a process other than sing-box (pid {}); not sending it the secret",
                port, pid);
      foreign_reported = true;
    }
    return owner;
  };

  // The quick asks: only once the engine listens is a request worth sending.
  const auto spell_ends = clock.now() + kHealthQuickSpell;
  for (bool first = true; first || clock.now() < spell_ends; first = false) {
    if (run.wait_end(clock, first ? 0ms : kHealthFirstPause)) return std::unexpected(exited_error(run));
    const std::uint16_t port = CLASH_API_PORT.load();
    if (listener(port) != ListenerOwner::Engine) continue;
    auto answer = control_api_get("/configs", kHealthRequestTimeout);
    if (answer && answer->ok()) return {};
  }

  std::chrono::steady_clock::duration pause = kHealthFirstPause;
  for (std::uint32_t attempt = 1; attempt <= kHealthAttempts; ++attempt) {
    if (run.wait_end(clock, pause)) return std::unexpected(exited_error(run));
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kHealthInterval);
    const std::uint16_t port = CLASH_API_PORT.load();
    if (listener(port) == ListenerOwner::Other) continue;
    auto answer = control_api_get("/configs", kHealthRequestTimeout);
    if (answer && answer->ok()) return {};
    if (answer) {
      log::warn(kTarget, "Health check attempt {} returned status {}", attempt, answer->display);
    } else {
      log::warn(kTarget, "Health check attempt {} failed: {}", attempt, answer.error());
    }
  }
  if (run.wait_end(clock, 0ms)) return std::unexpected(exited_error(run));
  return std::unexpected(SidecarError{
      SidecarError::Kind::HealthCheckFailed, "sing-box did not respond at /configs", {}, 0, kHealthAttempts});
}

}  // namespace

std::string SidecarStatus::text() const {
  switch (kind) {
    case Kind::Starting: return "Starting";
    case Kind::Running: return "Running";
    case Kind::Stopping: return "Stopping";
    case Kind::Stopped: return "Stopped";
    case Kind::Error: break;
  }
  return fmt::format("Error({})", text::debug_quote(message));
}

std::string_view SidecarStatus::name() const {
  switch (kind) {
    case Kind::Starting: return "starting";
    case Kind::Running: return "running";
    case Kind::Stopping: return "stopping";
    case Kind::Stopped: return "stopped";
    case Kind::Error: return "error";
  }
  return "error";
}

std::string SidecarError::message() const {
  switch (kind) {
    case Kind::BinaryNotFound:
      return fmt::format(
          "sing-box binary not found at {}. Please place the sing-box binary in the application directory.", text);
    case Kind::IntegrityMismatch:
      return fmt::format(
          "SHA256 integrity check failed for sing-box binary. Expected: {}, got: {}. The binary may be corrupted or "
          "tampered with.",
          text, got);
    case Kind::AlreadyRunning: return "sing-box sidecar is already running";
    case Kind::NotRunning: return "sing-box sidecar is not running";
    case Kind::PortInUse:
      return fmt::format("Port {} is already in use. Another instance of sing-box may be running.", port);
    case Kind::HealthCheckFailed: return fmt::format("Health check failed after {} attempts: {}", attempts, text);
    case Kind::Io: return fmt::format("IO error: {}", text);
    case Kind::Http: return fmt::format("HTTP request error: {}", text);
    case Kind::Exited:
    case Kind::Other: return text;
  }
  return text;
}

struct SidecarManager::Shared {
  Options options;
  mutable std::mutex mutex;
  SidecarRecord record;
  // The engine whose process id is in the record (none when that is empty).
  std::shared_ptr<EngineRun> run;
  // Bumped at every Starting mark and every accepted stop: a start, a stop and
  // an engine watcher act on the record only while it is still theirs.
  std::uint64_t generation = 0;
  bool refusing_starts = false;

  bool current(std::uint64_t gen) const { return generation == gen; }

  // Records a failed start, unless a stop or a newer start has taken over.
  SidecarError fail(std::uint64_t gen, SidecarError error) {
    std::lock_guard lock(mutex);
    if (current(gen)) {
      record.status = SidecarStatus::error(error.message());
    }
    return error;
  }
};

SidecarManager::SidecarManager() : SidecarManager(Options{}) {}

SidecarManager::SidecarManager(Options options) : shared_(std::make_shared<Shared>()) {
  if (!options.locate_engine) options.locate_engine = get_singbox_path;
  if (!options.locate_elevated) options.locate_elevated = get_elevated_binary_path;
  if (!options.stderr_line) options.stderr_line = default_stderr_line;
  if (!options.listener_owner) options.listener_owner = listener_owner;
  if (!options.engine_lost) {
    options.engine_lost = [](host::Host& app) { app.emit("connection-state-changed", "Error"); };
  }
  if (options.clock == nullptr) options.clock = &real_clock();
  if (options.runner == nullptr) options.runner = &process::real_runner();
  shared_->options = std::move(options);
}

SidecarManager::~SidecarManager() = default;

std::optional<std::uint32_t> SidecarManager::pid() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->record.pid;
}

SidecarStatus SidecarManager::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->record.status;
}

bool SidecarManager::tun_mode() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->record.tun_mode;
}

void SidecarManager::kill_process_by_pid(std::uint32_t pid) { (void)shared_->options.runner->signal(pid, SIGKILL); }

std::expected<std::string, SidecarError> SidecarManager::compute_file_hash(const std::filesystem::path& path) {
  auto digest = core::compute_file_hash(path);
  if (!digest) {
    // The integrity module's text already reads "IO error: ...".
    std::string text = digest.error();
    constexpr std::string_view prefix = "IO error: ";
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    return std::unexpected(SidecarError{SidecarError::Kind::Io, std::move(text)});
  }
  return *digest;
}

namespace {

// The handler of one engine's events. Plain mode: standard-error lines to the
// classifier, error texts logged, and the end reported. TUN mode: only the
// standard-error lines (the privileged engine's end changes no status). In both
// modes the lines and the end reach the engine's run, where a start or a stop
// waiting for that engine hears of them.
process::EventHandler engine_events(std::shared_ptr<SidecarManager::Shared> shared, std::shared_ptr<EngineRun> run,
                                    host::Host* app, std::uint64_t gen, bool plain);

}  // namespace

std::expected<void, SidecarError> SidecarManager::start(host::Host& app, std::optional<std::string> config_path,
                                                        bool tun_mode) {
  auto& sh = *shared_;

  auto resources = app.resource_dir();
  if (!resources.empty()) {
    auto shipped = resources / kEngineName;
    std::error_code ec;
    if (std::filesystem::exists(shipped, ec)) {
      (void)sh.options.runner->output({companion_tool("xattr"), {"-cr", shipped.string()}, {}});
    }
  }

  auto engine = sh.options.locate_engine(app);
  if (!engine) return std::unexpected(SidecarError{SidecarError::Kind::BinaryNotFound, "(any candidate location)"});

  std::string expected = sh.options.expected_digest.value_or(expected_engine_digest());
  if (auto verified = verify_file_against_baked_hash(*engine, expected); !verified) {
    auto got = core::compute_file_hash(*engine);
    std::string text = fmt::format(
        "sing-box integrity check FAILED at {}: {}. Binary may be tampered with \u2014 refusing to start.",
        engine->string(), verified.error());
    log::error(kTarget, "{}", text);
    {
      std::lock_guard lock(sh.mutex);
      sh.record.status = SidecarStatus::error(text);
    }
    return std::unexpected(
        SidecarError{SidecarError::Kind::IntegrityMismatch, expected, got ? *got : std::string("(hash unavailable)")});
  }

  auto running = [&] {
    auto k = sh.record.status.kind;
    return k == SidecarStatus::Kind::Starting || k == SidecarStatus::Kind::Running;
  };
  {
    std::lock_guard lock(sh.mutex);
    if (running()) return std::unexpected(SidecarError{SidecarError::Kind::AlreadyRunning});
  }

  std::uint16_t port = CLASH_API_PORT.load();
  if (port_answers(port)) {
    log::error(kTarget, "[sidecar] clash-api port {} was free at allocation but is now busy", port);
    return std::unexpected(SidecarError{SidecarError::Kind::PortInUse, {}, {}, port});
  }

  std::uint64_t gen = 0;
  {
    std::lock_guard lock(sh.mutex);
    // Tested again: another start may have passed the first test meanwhile.
    if (running()) return std::unexpected(SidecarError{SidecarError::Kind::AlreadyRunning});
    if (sh.refusing_starts) return std::unexpected(SidecarError::other(std::string(kQuittingText)));
    sh.record.status = SidecarStatus{SidecarStatus::Kind::Starting, {}};
    INTENTIONAL_SHUTDOWN.store(false);
    sh.record.tun_mode = tun_mode;
    gen = ++sh.generation;
  }

  std::filesystem::path program;
  if (!tun_mode) {
    program = *engine;
    if (config_path) {
      auto checked = check_engine_config(program, *config_path, *sh.options.runner);
      if (!checked && !checked.error().ran) {
        log::warn(kTarget, "Could not run sing-box check: {}", checked.error().text);
      } else if (!checked) {
        log::error(kTarget, "{}", checked.error().text);
        return std::unexpected(sh.fail(gen, SidecarError::other(checked.error().reply)));
      }
    }
  } else {
    auto copy = sh.options.locate_elevated(app);
    if (!copy) return std::unexpected(sh.fail(gen, SidecarError::other("Failed to resolve elevated binary path")));
    struct stat st {};
    if (::stat(copy->c_str(), &st) != 0) {
      return std::unexpected(sh.fail(
          gen, SidecarError::other("Elevated sing-box binary not found. Please disable and re-enable TUN mode.")));
    }
    // A set-id copy (made by earlier versions) would run the engine with another
    // user's rights: it is never run; preparing TUN mode again replaces it.
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) {
      return std::unexpected(sh.fail(gen, SidecarError::other("Elevated sing-box binary carries a set-user-id bit and "
                                                              "is not run. Please disable and re-enable TUN mode.")));
    }
    program = *copy;
    if (config_path) {
      auto checked = check_engine_config(program, *config_path, *sh.options.runner);
      if (!checked && !checked.error().ran) {
        return std::unexpected(
            sh.fail(gen, SidecarError::other(fmt::format("Failed to run sing-box check: {}", checked.error().text))));
      }
      if (!checked) {
        log::error(kTarget, "{}", checked.error().text);
        return std::unexpected(sh.fail(gen, SidecarError::other(checked.error().reply)));
      }
    }
  }

  process::Command command = engine_command(program.string(), {"run", "-c", config_path.value_or("/dev/null")});
  // A plain engine ends with this program, however it ends; the privileged
  // copy loses the setting when it starts, and the next start-up ends it.
  if (!tun_mode) command.parent_death_signal = SIGTERM;
  auto run = std::make_shared<EngineRun>();
  auto spawned = sh.options.runner->spawn(command, engine_events(shared_, run, &app, gen, !tun_mode));
  if (!spawned) {
    std::string text = tun_mode ? fmt::format("Failed to spawn elevated sing-box: {}", spawned.error())
                                : fmt::format("Failed to spawn sidecar: {}", spawned.error());
    return std::unexpected(sh.fail(gen, SidecarError::other(text)));
  }
  std::uint32_t pid = *spawned;
  {
    std::unique_lock lock(sh.mutex);
    if (!sh.current(gen)) {
      // A stop came while this start was launching: the stop wins.
      lock.unlock();
      kill_process_by_pid(pid);
      return std::unexpected(SidecarError::other(std::string(kCancelledText)));
    }
    sh.record.pid = pid;
    sh.run = run;
  }
  auto spawned_at = sh.options.clock->now();

  auto healthy = wait_for_health_check(pid, sh.options.listener_owner, *run, *sh.options.clock);
  if (healthy) {
    std::lock_guard lock(sh.mutex);
    if (!sh.current(gen)) return std::unexpected(SidecarError::other(std::string(kCancelledText)));
    sh.record.status = SidecarStatus{SidecarStatus::Kind::Running, {}};
    return {};
  }

  // An engine that ended by itself leaves nothing to kill. An engine's watcher
  // records its end before it wakes the waits, so the Error set below stays.
  if (healthy.error().kind != SidecarError::Kind::Exited) {
    if (tun_mode) {
      log::warn(kTarget, "Health check failed for elevated pid {}, killing", pid);
    } else {
      std::chrono::duration<double> waited = sh.options.clock->now() - spawned_at;
      log::warn(kTarget, "Health check failed for pid {} after {:.1f}s, killing orphan", pid, waited.count());
    }
    kill_process_by_pid(pid);
    (void)run->wait_end(*sh.options.clock, kAfterKillPause);
  }
  {
    std::lock_guard lock(sh.mutex);
    if (!sh.current(gen)) return std::unexpected(SidecarError::other(std::string(kCancelledText)));
    sh.record.status = SidecarStatus::error(healthy.error().message());
    sh.record.pid.reset();
    sh.run.reset();
  }
  return std::unexpected(healthy.error());
}

std::expected<void, SidecarError> SidecarManager::stop() {
  auto& sh = *shared_;
  std::optional<std::uint32_t> pid;
  std::shared_ptr<EngineRun> run;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(sh.mutex);
    auto k = sh.record.status.kind;
    if (k != SidecarStatus::Kind::Starting && k != SidecarStatus::Kind::Running) {
      return std::unexpected(SidecarError{SidecarError::Kind::NotRunning});
    }
    sh.record.status = SidecarStatus{SidecarStatus::Kind::Stopping, {}};
    INTENTIONAL_SHUTDOWN.store(true);
    pid = std::exchange(sh.record.pid, std::nullopt);
    run = std::exchange(sh.run, nullptr);
    gen = ++sh.generation;
  }

  if (pid) {
    auto& runner = *sh.options.runner;
    // A signal that cannot be delivered means the engine is gone (or is not
    // ours to signal, which a later check could not change).
    bool gone = !runner.signal(*pid, SIGTERM);
    if (!gone && run) gone = run->wait_end(*sh.options.clock, kEngineStopGrace);
    // The watcher may not hear of the end (a child of another runner): ask once.
    if (!gone) gone = !runner.signal(*pid, 0);
    if (!gone) {
      log::warn(kTarget, "sing-box (pid: {}) did not terminate, sending SIGKILL", *pid);
      (void)runner.signal(*pid, SIGKILL);
      if (run) {
        (void)run->wait_end(*sh.options.clock, kAfterKillPause);
      } else {
        sh.options.clock->sleep_for(kAfterKillPause);
      }
    }
  }

  std::lock_guard lock(sh.mutex);
  // A start that began while this stop was under way keeps its own status.
  if (sh.current(gen)) sh.record.status = SidecarStatus{SidecarStatus::Kind::Stopped, {}};
  return {};
}

void SidecarManager::refuse_starts() {
  std::lock_guard lock(shared_->mutex);
  shared_->refusing_starts = true;
}

std::expected<void, SidecarError> SidecarManager::restart(host::Host& app, std::optional<std::string> config_path) {
  (void)stop();
  shared_->options.clock->sleep_for(kRestartPause);
  return start(app, std::move(config_path), tun_mode());
}

std::optional<std::filesystem::path> engine_config_path(const host::Host& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kEngineConfigFileName;
}

void SidecarManager::kill_stale(const std::filesystem::path& config) {
  std::uint16_t port = CLASH_API_PORT.load();
  if (port_is_free(port)) return;
  log::warn(kTarget, "[kill_stale] Port {} is in use, attempting to kill stale sing-box process", port);

  std::set<std::uint32_t> handled;
  auto consider = [&](std::uint32_t pid) {
    if (!handled.insert(pid).second) return;
    if (!runs_engine_config(pid, config)) {
      log::info(kTarget, "[kill_stale] pid {} holds port {} but is not an engine of this data folder; leaving it alone",
                pid, port);
      return;
    }
    log::warn(kTarget, "Killing stale process on port {} (pid: {})", port, pid);
    kill_process_by_pid(pid);
  };
  auto& runner = *shared_->options.runner;
  if (auto lsof = runner.output({"lsof", {"-t", "-i", fmt::format(":{}", port)}, {}})) {
    for (auto pid : pids_from_lsof(lsof->out)) consider(pid);
  }
  if (auto ss = runner.output({"ss", {"-tlnp", fmt::format("sport = :{}", port)}, {}})) {
    for (auto pid : pids_from_ss(ss->out)) consider(pid);
  }
  shared_->options.clock->sleep_for(kStaleSettle);
}

namespace {

process::EventHandler engine_events(std::shared_ptr<SidecarManager::Shared> shared, std::shared_ptr<EngineRun> run,
                                    host::Host* app, std::uint64_t gen, bool plain) {
  return [shared = std::move(shared), run = std::move(run), app, gen, plain](const process::Event& event) {
    switch (event.kind) {
      case process::EventKind::Stdout: return;
      case process::EventKind::Stderr: {
        std::string line = utf8::lossy(event.data);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) {
          run->heard(line);
          shared->options.stderr_line(line, *app);
        }
        return;
      }
      case process::EventKind::Error:
        if (plain) log::error(kTarget, "[sing-box error] {}", event.data);
        return;
      case process::EventKind::Terminated: break;
    }
    if (auto crash = run->crash_report(); !crash.empty()) log::error(kTarget, "sing-box crashed:\n{}", crash);
    if (!plain) {
      run->end(event.code, event.signal);
      return;
    }
    log::warn(kTarget, "[sing-box] process terminated with status: code: {}, signal: {}", debug_optional(event.code),
              debug_optional(event.signal));
    bool mine = false;
    bool was_stopping = false;
    bool was_starting = false;
    {
      std::lock_guard lock(shared->mutex);
      // The end of an engine that a stop or a newer start has replaced is not ours to report.
      if (shared->current(gen)) {
        mine = true;
        was_stopping = shared->record.status.kind == SidecarStatus::Kind::Stopping;
        was_starting = shared->record.status.kind == SidecarStatus::Kind::Starting;
        shared->record.status = SidecarStatus{SidecarStatus::Kind::Stopped, {}};
        shared->record.pid.reset();
        shared->run.reset();
      }
    }
    // An engine that ends during its own start lost no connection: its start
    // fails and reports that (connect may even start once more and succeed).
    if (mine && !was_stopping && !was_starting && !INTENTIONAL_SHUTDOWN.load()) {
      shared->options.engine_lost(*app);
      log::error(kTarget, "sing-box process died unexpectedly \u2014 connection lost");
    }
    // Last: whoever waits for this end finds the record already updated.
    run->end(event.code, event.signal);
  };
}

}  // namespace

}  // namespace zentor::core
