#include "commands/connection.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "commands/connection_state.hpp"
#include "commands/proxy.hpp"
#include "commands/sidecar_commands.hpp"
#include "config/app_config.hpp"
#include "core/connection.hpp"
#include "core/elevation.hpp"
#include "core/engine_log.hpp"
#include "core/health.hpp"
#include "core/logs.hpp"
#include "core/ports.hpp"
#include "core/sidecar.hpp"
#include "core/singbox_config.hpp"
#include "core/stats.hpp"
#include "core/traffic.hpp"
#include "routing/model.hpp"
#include "server/store.hpp"
#include "utils/clock.hpp"
#include "utils/fd.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "utils/utf8.hpp"

namespace zentor::commands {
namespace {

constexpr std::string_view kTarget = "zentor_lib::commands::connection_unix";
constexpr const char* kPendingConfigFileName = ".sing-box-config.json.pending";
constexpr std::chrono::milliseconds kReloadPause{200};
constexpr int kReloadAttempts = 30;

using core::ConnectionState;
using Result = std::expected<void, std::string>;

// The shared states every flow works on; the shell registers all of them at
// start-up, so a missing one is a programming error reported as a failure.
struct States {
  core::ConnectionManager& connection;
  std::atomic<bool>& connect_running;
  core::SidecarManager& sidecar;
  ProxyState& proxy;
  core::LogManager& log;
};

std::expected<States, std::string> states_of(shell::AppHandle& app, std::string_view command) {
  auto connection = arg_state<ConnectionStateWrapper>(app, command, "connectionState");
  if (!connection) return std::unexpected(connection.error());
  auto sidecar = arg_state<SidecarState>(app, command, "sidecarState");
  if (!sidecar) return std::unexpected(sidecar.error());
  auto proxy = arg_state<ProxyState>(app, command, "proxyState");
  if (!proxy) return std::unexpected(proxy.error());
  auto log = arg_state<core::LogState>(app, command, "logState");
  if (!log) return std::unexpected(log.error());
  return States{(*connection)->manager, (*connection)->connect_running, (*sidecar)->manager, **proxy, (*log)->manager};
}

void emit_state(shell::AppHandle& app, std::string_view word) { app.emit("connection-state-changed", word); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(clock().now() - start).count();
}

std::string server_label(const server::Server& s) { return fmt::format("{} ({}:{})", s.name, s.address, s.port); }

std::string now_rfc3339() { return time::now_rfc3339(); }

// The whole document as the engine reads it, pretty-printed with two spaces.
std::expected<std::string, std::string> serialise(const json::Json& document) {
  try {
    return document.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize config: {}", e.what()));
  }
}

std::string errno_text(int err) { return process::os_error_text(err); }

// Writes the file with mode 0600 from its creation on (an existing file keeps
// its inode and is truncated, then set to 0600), so the engine's credentials
// are never readable by others, not even for a moment.
Result write_private_file(const std::filesystem::path& path, std::string_view text, std::string_view write_error,
                          std::string_view mode_error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format(fmt::runtime(write_error), errno_text(errno)));
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format(fmt::runtime(mode_error), errno_text(err)));
  }
  if (!write_all(fd, text)) {
    int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format(fmt::runtime(write_error), errno_text(err)));
  }
  if (::close(fd) != 0) return std::unexpected(fmt::format(fmt::runtime(write_error), errno_text(errno)));
  return {};
}

std::expected<json::Json, std::string> build_document(shell::AppHandle& app, const server::Server& server,
                                                      const config::AppConfig& settings, std::uint16_t socks_port) {
  std::vector<routing::RoutingRule> rules;
  if (auto routing = routing::get_routing_config(app)) rules = std::move(routing->rules);
  return core::generate_vless_config(server, socks_port, settings.routing_mode, rules, settings.tun_mode,
                                     settings.dns_remote, settings.dns_direct);
}

// The engine's own verdict on a configuration file: "check -c". A check that
// cannot be run is logged and counts as passed, as at engine start.
Result engine_check(shell::AppHandle& app, const std::filesystem::path& path) {
  auto engine = core::get_singbox_path(app);
  if (!engine) {
    log::warn(kTarget, "Could not run sing-box check: sing-box binary not found");
    return {};
  }
  auto out = process::runner().output(core::engine_command(engine->string(), {"check", "-c", path.string()}));
  if (!out) {
    log::warn(kTarget, "Could not run sing-box check: {}", out.error());
    return {};
  }
  if (out->success()) return {};
  auto text = core::check_failure_text(*out);
  log::error(kTarget, "{}", text);
  return std::unexpected(text);
}

bool engine_in_use(const States& s) {
  using K = ConnectionState::Kind;
  auto state = s.connection.get_state().kind();
  if (state == K::Connecting || state == K::Connected || state == K::Disconnecting) return true;
  auto status = s.sidecar.status().kind;
  return status == core::SidecarStatus::Kind::Starting || status == core::SidecarStatus::Kind::Running;
}

// Ends a connect that had reached Connecting: state Error with the text, no
// active server, the event "Error"; returns the text for the caller.
std::unexpected<std::string> connect_failed(shell::AppHandle& app, const States& s, std::string text) {
  s.connection.set_state(ConnectionState::error(text));
  s.connection.set_active_server(std::nullopt);
  emit_state(app, "Error");
  return std::unexpected(std::move(text));
}

// The reload both switch and reload end with: the engine's check of the new
// file, then SIGHUP and the bounded wait for its control API. `pending` is the
// new file; it replaces the configuration file only once the engine accepted it.
Result reload_engine(shell::AppHandle& app, const States& s, const std::filesystem::path& pending,
                     const std::filesystem::path& target) {
  std::error_code ec;
  auto pid = s.sidecar.pid();
  if (!pid) {
    std::filesystem::remove(pending, ec);
    std::string text = "sing-box process PID not available";
    s.connection.set_state(ConnectionState::error(text));
    s.connection.set_active_server(std::nullopt);
    emit_state(app, "Error");
    return std::unexpected(text);
  }
  if (auto checked = engine_check(app, pending); !checked) {
    std::filesystem::remove(pending, ec);
    s.connection.set_state(ConnectionState::connected());
    emit_state(app, "Connected");
    return checked;
  }
  std::filesystem::rename(pending, target, ec);
  if (ec) {
    auto text = fmt::format("Failed to write config: {}", errno_text(ec.value()));
    std::filesystem::remove(pending, ec);
    s.connection.set_state(ConnectionState::connected());
    emit_state(app, "Connected");
    return std::unexpected(text);
  }
  if (::kill(static_cast<pid_t>(*pid), SIGHUP) != 0) {
    auto text = fmt::format("Failed to send SIGHUP to sing-box (pid {}): {}", *pid, errno_text(errno));
    s.connection.set_state(ConnectionState::connected());
    emit_state(app, "Connected");
    return std::unexpected(text);
  }
  bool answered = false;
  for (int attempt = 0; attempt < kReloadAttempts && !answered; ++attempt) {
    clock().sleep_for(kReloadPause);
    answered = core::check_clash_api();
  }
  if (!answered) log::warn(kTarget, "Health check timed out after SIGHUP reload, but sing-box may still be recovering");
  return {};
}

// Writes the regenerated document beside the configuration file for the
// engine's check. Errors carry the texts of switch and reload.
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string> write_pending(
    shell::AppHandle& app, const json::Json& document) {
  auto text = serialise(document);
  if (!text) return std::unexpected(text.error());
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to resolve app data dir: {}", dir.error()));
  auto pending = *dir / kPendingConfigFileName;
  if (auto w = write_private_file(pending, *text, "Failed to write config: {}", "Failed to set config permissions: {}");
      !w) {
    return std::unexpected(w.error());
  }
  return std::pair{pending, *dir / core::kEngineConfigFileName};
}

// Whether a start failed because one of its ports was taken after the
// allocation, in the engine's own words: something answered on the control port
// before the engine was run, or the engine ended saying it could not bind.
// What other programs hold at this moment proves nothing: they come and go.
bool port_taken_meanwhile(const core::SidecarError& error) {
  using K = core::SidecarError::Kind;
  if (error.kind == K::PortInUse) return true;
  return error.kind == K::Exited && error.text.find("address already in use") != std::string::npos;
}

// Allocates the ports, writes the engine configuration for them and starts the
// engine. Two programs that connect at the same moment may both find the same
// ports free: the one whose engine loses the race allocates afresh and starts
// once more (one retry, at WARN). The retry's ports are ones the system picks:
// programs that lost the same race prefer the same ports (the proxy port of
// the settings, 9090 for the control port) and the same ladders after them, and
// would otherwise meet again, each ending the other's engine once more. Errors
// are the texts connect reports.
std::expected<core::AllocatedPorts, std::string> launch_engine(shell::AppHandle& app, const States& s,
                                                               const server::Server& server,
                                                               const config::AppConfig& settings) {
  for (int attempt = 1;; ++attempt) {
    std::uint16_t socks_preferred = settings.proxy_port;
    std::uint16_t control_preferred = core::kInitialClashApiPort;
    if (attempt > 1) {
      socks_preferred = core::system_chosen_port().value_or(settings.proxy_port);
      control_preferred = core::system_chosen_port().value_or(core::kInitialClashApiPort);
    }
    auto ports = core::allocate_ports(socks_preferred, control_preferred);
    if (!ports) {
      auto text = fmt::format("Port allocation failed: {}", ports.error());
      log::error(kTarget, "{}", text);
      return std::unexpected(text);
    }
    core::ACTIVE_SOCKS_PORT = ports->socks;
    core::ACTIVE_HTTP_PORT = ports->http;
    core::CLASH_API_PORT = ports->control;
    core::new_clash_api_secret();

    auto document = build_document(app, server, settings, ports->socks);
    if (!document) return std::unexpected(document.error());
    auto text = serialise(*document);
    if (!text) return std::unexpected(text.error());
    auto dir = app.app_data_dir();
    if (!dir) return std::unexpected(fmt::format("Failed to resolve app data dir: {}", dir.error()));
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create app data dir: {}", errno_text(ec.value())));
    auto path = *dir / core::kEngineConfigFileName;
    if (auto w = write_private_file(path, *text, "Failed to write config file: {}",
                                    "Failed to set config file permissions: {}");
        !w) {
      return std::unexpected(w.error());
    }

    if (settings.tun_mode) {
      if (auto tun = core::ensure_tun_capability(app); !tun) return std::unexpected(tun.error());
    }

    s.sidecar.kill_stale(path);
    auto engine = s.sidecar.start(app, path.string(), settings.tun_mode);
    if (engine) return *ports;
    auto failure = fmt::format("Failed to start sing-box: {}", engine.error().message());
    if (attempt == 1 && port_taken_meanwhile(engine.error())) {
      log::warn(kTarget, "{}; a port was taken after the allocation, starting once more on fresh ports", failure);
      continue;
    }
    log::error(kTarget, "{}", failure);
    s.log.add_entry("error", failure);
    return std::unexpected(failure);
  }
}

core::traffic::TickState tick_state(core::ConnectionManager& connection) {
  switch (connection.get_state().kind()) {
    case ConnectionState::Kind::Connected:
      return core::traffic::TickState::Poll;
    case ConnectionState::Kind::Connecting:
    case ConnectionState::Kind::Disconnecting:
      return core::traffic::TickState::Skip;
    default:
      return core::traffic::TickState::Stop;
  }
}

}  // namespace

bool connection_lost(host::Host& app) {
  auto wrapper = app.state<ConnectionStateWrapper>();
  if (!wrapper) return false;
  auto proxy = app.state<ProxyState>();
  auto& connection = wrapper->manager;
  auto kind = connection.get_state().kind();
  if (kind != ConnectionState::Kind::Connected && kind != ConnectionState::Kind::Connecting) return false;
  // The engine is gone: leave no system proxy pointing at its dead port.
  // Released first, so whoever sees Error finds it off.
  if (proxy) proxy->release_held();
  if (!connection.set_state_if_up(ConnectionState::error("sing-box process died"))) return false;
  connection.set_active_server(std::nullopt);
  app.emit("connection-state-changed", "Error");
  return true;
}

namespace {

// One poller per connection, on the runtime; it supersedes any earlier one.
void start_traffic_poller(shell::AppHandle& app) {
  auto generation = core::traffic::supersede_pollers();
  runtime::spawn([&app, generation] {
    auto wrapper = app.state<ConnectionStateWrapper>();
    if (!wrapper) return;
    auto& connection = wrapper->manager;
    core::traffic::PollerHooks hooks{
        [&connection] { return tick_state(connection); },
        [] { return core::traffic::poll_traffic(core::CLASH_API_PORT.load(), core::clash_api_secret()); },
        [&connection, &app](const core::traffic::TrafficResponse& sample) {
          connection.update_traffic(sample.up, sample.down);
          app.emit("traffic-stats", json::Json(to_json(traffic_stats(connection.get_speed()))));
        },
        [&app] { (void)connection_lost(app); },
    };
    core::traffic::run_poller(generation, hooks);
  });
}

// Saves `last_server_id` in one read-change-write under the settings lock, so
// a settings save from the front end landing meanwhile is kept. Returns the
// read's error text; a failed save only logs (the connection stands either way).
std::expected<void, std::string> save_last_server(shell::AppHandle& app, const std::string& server_id) {
  bool read = false;
  auto saved = config::modify_config(app, [&](config::AppConfig& settings) {
    read = true;
    settings.last_server_id = server_id;
    return true;
  });
  if (saved) return {};
  if (!read) return std::unexpected(saved.error());
  log::warn(kTarget, "Could not save the last server: {}", saved.error());
  return {};
}

}  // namespace

std::expected<void, std::string> connect(shell::AppHandle& app, const std::string& server_id) {
  auto started = clock().now();
  auto s = states_of(app, "connect");
  if (!s) return std::unexpected(s.error());
  // One connect at a time. A second one while the first runs (a double click)
  // would take the first one's engine down and undo it; it is refused with the
  // text of an engine already running, touching nothing.
  if (s->connect_running.exchange(true)) {
    return std::unexpected(
        fmt::format("Failed to start sing-box: {}", core::SidecarError{core::SidecarError::Kind::AlreadyRunning}.message()));
  }
  struct EndOfConnect {
    std::atomic<bool>& running;
    ~EndOfConnect() { running = false; }
  } end_of_connect{s->connect_running};

  auto server = server::get_server(app, server_id);
  if (!server) return std::unexpected(server.error());

  // One connection at a time: whatever runs now is taken down first, so no
  // engine or system proxy setting is ever left without its connection.
  if (engine_in_use(*s)) {
    if (auto down = disconnect(app); !down) return down;
  }
  core::traffic::supersede_pollers();

  s->connection.set_state(ConnectionState::connecting());
  s->connection.set_active_server(*server);
  emit_state(app, "Connecting");
  s->log.add_entry("info", fmt::format("Connecting to {}", server_label(*server)));

  auto settings = config::get_config(app);
  if (!settings) return connect_failed(app, *s, settings.error());

  auto ports = launch_engine(app, *s, *server, *settings);
  if (!ports) return connect_failed(app, *s, ports.error());

  if (!settings->tun_mode) {
    auto manager = std::make_unique<proxy::ProxyManager>(app, ports->socks, ports->http);
    if (auto installed = s->proxy.install(std::move(manager)); !installed) {
      if (auto stopped = s->sidecar.stop(); !stopped) {
        log::warn(kTarget, "Sidecar stop error after a failed system proxy: {}", stopped.error().message());
      }
      return connect_failed(app, *s, installed.error());
    }
  }

  s->connection.set_state(ConnectionState::connected());
  s->connection.set_started_at(now_rfc3339());
  s->connection.reset_traffic();
  emit_state(app, "Connected");
  s->log.add_entry("info", fmt::format("Connected to {} in {:.1f}s", server_label(*server), seconds_since(started)));

  if (auto saved = save_last_server(app, server_id); !saved) {
    log::warn(kTarget, "Could not read settings to save the last server: {}", saved.error());
  }

  start_traffic_poller(app);
  return {};
}

std::expected<void, std::string> disconnect(shell::AppHandle& app) {
  auto started = clock().now();
  auto s = states_of(app, "disconnect");
  if (!s) return std::unexpected(s.error());

  s->connection.set_state(ConnectionState::disconnecting());
  emit_state(app, "Disconnecting");
  auto active = s->connection.get_active_server();
  s->log.add_entry("info", active ? fmt::format("Disconnecting from {}", server_label(*active)) : "Disconnecting");

  auto started_at = s->connection.get_started_at();
  auto totals = s->connection.get_traffic();
  if (started_at) {
    auto stats = arg_state<core::StatsState>(app, "disconnect", "statsState");
    auto recorded = stats ? (*stats)->manager.record_session(*started_at, now_rfc3339(), totals.up, totals.down,
                                                             active ? active->name : std::string())
                          : std::expected<void, std::string>(std::unexpected(stats.error()));
    if (!recorded) log::warn(kTarget, "Failed to record session stats: {}", recorded.error());
  }
  s->connection.set_started_at(std::nullopt);

  if (!s->proxy.release_held()) log::warn(kTarget, "No active proxy manager to clear during disconnect");

  if (auto stopped = s->sidecar.stop(); !stopped) {
    log::warn(kTarget, "Sidecar stop error during disconnect: {}", stopped.error().message());
  }

  s->connection.set_state(ConnectionState::disconnected());
  s->connection.set_active_server(std::nullopt);
  s->connection.reset_traffic();
  emit_state(app, "Disconnected");
  s->log.add_entry("info", fmt::format("Disconnected in {:.1f}s", seconds_since(started)));
  return {};
}

std::expected<void, std::string> switch_server(shell::AppHandle& app, const std::string& server_id) {
  auto s = states_of(app, "switch_server");
  if (!s) return std::unexpected(s.error());
  if (s->connection.get_state().kind() != ConnectionState::Kind::Connected) {
    return std::unexpected(std::string("Not connected"));
  }

  auto server = server::get_server(app, server_id);
  if (!server) return std::unexpected(server.error());

  s->connection.set_state(ConnectionState::connecting());
  emit_state(app, "Connecting");
  // Until the engine has the new file, it still serves the old server: a
  // failure here returns to Connected rather than leaving Connecting behind.
  auto back_to_connected = [&](std::string text) {
    s->connection.set_state(ConnectionState::connected());
    emit_state(app, "Connected");
    return std::unexpected(std::move(text));
  };

  auto settings = config::get_config(app);
  if (!settings) return back_to_connected(settings.error());
  auto document = build_document(app, *server, *settings, core::ACTIVE_SOCKS_PORT.load());
  if (!document) return back_to_connected(document.error());
  auto files = write_pending(app, *document);
  if (!files) return back_to_connected(files.error());

  if (auto reloaded = reload_engine(app, *s, files->first, files->second); !reloaded) return reloaded;

  s->connection.set_active_server(*server);
  s->connection.set_state(ConnectionState::connected());
  s->connection.reset_traffic();
  emit_state(app, "Connected");

  if (auto saved = save_last_server(app, server_id); !saved) return saved;

  s->log.add_entry("info", fmt::format("Switched to server {}", server_label(*server)));
  return {};
}

std::expected<void, std::string> reload_config(shell::AppHandle& app) {
  auto s = states_of(app, "reload_config");
  if (!s) return std::unexpected(s.error());
  if (s->connection.get_state().kind() != ConnectionState::Kind::Connected) {
    return std::unexpected(std::string("Not connected"));
  }
  auto active = s->connection.get_active_server();
  if (!active) return std::unexpected(std::string("No active server"));

  auto settings = config::get_config(app);
  if (!settings) return std::unexpected(settings.error());
  auto document = build_document(app, *active, *settings, core::ACTIVE_SOCKS_PORT.load());
  if (!document) return std::unexpected(document.error());
  auto files = write_pending(app, *document);
  if (!files) return std::unexpected(files.error());

  s->connection.set_state(ConnectionState::connecting());
  emit_state(app, "Connecting");
  if (auto reloaded = reload_engine(app, *s, files->first, files->second); !reloaded) return reloaded;

  s->connection.set_state(ConnectionState::connected());
  s->connection.reset_traffic();
  emit_state(app, "Connected");
  s->log.add_entry("info", fmt::format("Hot-reloaded config via SIGHUP (routing_mode={})",
                                       config::to_string(settings->routing_mode)));
  return {};
}

Reply connect_command(const json::Ordered& args, shell::AppHandle& app) {
  auto id = arg_string(args, "connect", "serverId");
  if (!id) return std::unexpected(id.error());
  if (auto r = connect(app, *id); !r) return std::unexpected(r.error());
  return nullptr;
}

Reply disconnect_command(const json::Ordered&, shell::AppHandle& app) {
  if (auto r = disconnect(app); !r) return std::unexpected(r.error());
  return nullptr;
}

Reply switch_server_command(const json::Ordered& args, shell::AppHandle& app) {
  auto id = arg_string(args, "switch_server", "serverId");
  if (!id) return std::unexpected(id.error());
  if (auto r = switch_server(app, *id); !r) return std::unexpected(r.error());
  return nullptr;
}

Reply reload_config_command(const json::Ordered&, shell::AppHandle& app) {
  if (auto r = reload_config(app); !r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace zentor::commands
