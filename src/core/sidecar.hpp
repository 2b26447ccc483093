// The engine supervisor: one SidecarManager runs the outside engine sing-box as a
// child process, one engine at a time, and keeps its status, process id and TUN
// flag behind one mutex.
//
// Log target "zentor_lib::core::sidecar". The mutex is held only to read or
// write the record, never across a wait, a child process, a request or an event.
// start, stop, restart and kill_stale block their thread (they run on the
// asynchronous runtime); every bounded wait sleeps through the options' clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/port_owner.hpp"
#include "host/host.hpp"
#include "utils/clock.hpp"
#include "utils/process.hpp"

namespace zentor::core {

// The engine's status. Error carries the text of the last failed start.
struct SidecarStatus {
  enum class Kind { Starting, Running, Stopping, Stopped, Error };
  Kind kind = Kind::Stopped;
  std::string message;  // Error only

  static SidecarStatus error(std::string message) { return {Kind::Error, std::move(message)}; }
  bool operator==(const SidecarStatus&) const = default;
  // "Starting", "Running", "Stopping", "Stopped", or Error("text") with the text
  // quoted and its quotes and control characters escaped.
  std::string text() const;
  // "starting", "running", "stopping", "stopped", "error".
  std::string_view name() const;
};

// The supervisor's errors; message() is what the user sees. Exited: the engine
// ended during its start; the message is the engine's own last error line
// (control sequences removed), else its last line, else how it ended.
struct SidecarError {
  enum class Kind {
    BinaryNotFound,
    IntegrityMismatch,
    AlreadyRunning,
    NotRunning,
    PortInUse,
    HealthCheckFailed,
    Io,
    Http,
    Exited,
    Other
  };
  Kind kind = Kind::Other;
  std::string text;            // BinaryNotFound: the location; IntegrityMismatch: expected; HealthCheckFailed:
                               // the reason; Io, Http, Exited, Other: the text
  std::string got;             // IntegrityMismatch
  std::uint16_t port = 0;      // PortInUse
  std::uint32_t attempts = 0;  // HealthCheckFailed

  static SidecarError other(std::string text) { return {Kind::Other, std::move(text)}; }
  std::string message() const;
};

// What the supervisor knows of its engine.
struct SidecarRecord {
  SidecarStatus status;
  std::optional<std::uint32_t> pid;
  bool tun_mode = false;  // the flag of the last start that reached Starting
};

// True from an accepted stop until the next start reaches Starting: while it
// holds, the end of the engine is not reported as a lost connection.
extern std::atomic<bool> INTENTIONAL_SHUTDOWN;

class SidecarManager {
 public:
  // What tests (and only tests) replace.
  struct Options {
    // The shipped engine; get_singbox_path when unset. Its digest is checked and,
    // in plain mode, this very file is run.
    std::function<std::optional<std::filesystem::path>(const host::Host&)> locate_engine;
    // The privileged copy of TUN mode; get_elevated_binary_path when unset.
    std::function<std::optional<std::filesystem::path>(const host::Host&)> locate_elevated;
    // The digest the engine must have; expected_engine_digest() when unset.
    std::optional<std::string> expected_digest;
    // Receives every standard-error line of the engine (decoded, line end
    // removed); the engine log-line classifier when unset. Called on the
    // engine's watcher thread.
    std::function<void(std::string_view line, host::Host& app)> stderr_line;
    // Who listens on the control port, asked before every health request with
    // the engine's pid; listener_owner (from /proc) when unset.
    std::function<ListenerOwner(pid_t pid, std::uint16_t port)> listener_owner;
    // The plain engine ended by itself while it ran (not during its start, not
    // after a stop): called on the engine's watcher thread once the record says
    // Stopped. Emits "connection-state-changed" "Error" when unset; the
    // connection commands also put the connection into Error first.
    std::function<void(host::Host& app)> engine_lost;
    // Every wait and every child process (the engine, its check, the tools);
    // the real ones when null. They must outlive the supervisor.
    Clock* clock = nullptr;
    process::Runner* runner = nullptr;
  };

  SidecarManager();
  explicit SidecarManager(Options options);
  ~SidecarManager();
  SidecarManager(const SidecarManager&) = delete;
  SidecarManager& operator=(const SidecarManager&) = delete;

  // Verifies the shipped engine, refuses a second engine (AlreadyRunning) and a
  // control port that already answers (PortInUse), lets the engine check the
  // configuration, spawns it and waits until its control API answers: asked at
  // once and then every 2 ms for the first 100 ms (a request only once the
  // engine listens; nothing logged), then 90 tries with pauses doubling from
  // 2 ms up to 100 ms. An engine
  // that ends during that wait ends the start at once with Exited (status
  // Error, no process id). An engine's end during its own start is that start's
  // failure, never reported as a lost connection (no event). Without a configuration path the check is skipped and
  // the engine runs "-c /dev/null". The health wait sends no request while
  // another process holds the control port (one WARN). TUN mode runs the
  // privileged copy instead. On success the status is Running. A stop that
  // arrives before the start is done wins: the start ends its engine and fails.
  // The host must outlive the engine (hosts live for the whole process).
  std::expected<void, SidecarError> start(host::Host& app, std::optional<std::string> config_path, bool tun_mode);

  // Stops a Starting or Running engine: SIGTERM, then waits for the engine's end
  // (as its watcher learns it) up to 3 s; an engine still there gets SIGKILL and
  // up to 500 ms more. Fails with NotRunning in any other status, changing
  // nothing.
  std::expected<void, SidecarError> stop();

  // For the quit: every later start fails with kQuittingText (an engine that is
  // starting now still reaches its Starting mark or not; stop then ends it).
  void refuse_starts();

  // stop (its result ignored), 500 ms, then start with the TUN flag of the last start.
  std::expected<void, SidecarError> restart(host::Host& app, std::optional<std::string> config_path);

  // Frees the control port before a start: when something holds it, the
  // processes that `lsof` and `ss` report for it are killed, but only engines of
  // this data folder (runs_engine_config with `config`); any other holder, such
  // as the engine of another data folder, is left alone with an INFO record and
  // the next allocation moves to a free port. Then 500 ms. Never fails.
  void kill_stale(const std::filesystem::path& config);

  std::optional<std::uint32_t> pid() const;
  SidecarStatus status() const;
  bool tun_mode() const;

  // SIGKILL to the process; the outcome is ignored.
  void kill_process_by_pid(std::uint32_t pid);
  // The digest of a file as 64 lower-case hexadecimal characters, or Io.
  static std::expected<std::string, SidecarError> compute_file_hash(const std::filesystem::path& path);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

inline constexpr std::string_view kEngineConfigFileName = "sing-box-config.json";
inline constexpr std::string_view kQuittingText = "The program is quitting; no engine is started";

// kEngineConfigFileName in the data folder: the file every engine of this data
// folder runs; none when the folder cannot be resolved.
std::optional<std::filesystem::path> engine_config_path(const host::Host& app);

}  // namespace zentor::core
