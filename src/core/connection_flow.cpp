#include "core/connection_flow.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "core/connection.hpp"
#include "core/elevation.hpp"
#include "core/engine_log.hpp"
#include "core/health.hpp"
#include "core/logs.hpp"
#include "core/ports.hpp"
#include "core/services.hpp"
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

namespace zentor::core {
namespace {

constexpr std::string_view kTarget = "zentor_lib::commands::connection_unix";
constexpr const char* kPendingConfigFileName = ".sing-box-config.json.pending";
constexpr std::chrono::milliseconds kReloadPause{200};
constexpr int kReloadAttempts = 30;

using Result = std::expected<void, std::string>;

void emit_state(host::Host& app, std::string_view word) { app.emit("connection-state-changed", word); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(clock().now() - start).count();
}

std::string server_label(const server::Server& s) { return fmt::format("{} ({}:{})", s.name, s.address, s.port); }

std::string now_rfc3339() { return time::now_rfc3339(); }

// The whole document as the engine reads it (serialize_config), or the text
// connect, switch and reload report.
std::expected<std::string, std::string> serialise(const json::Json& document) {
  auto text = serialize_config(document);
  if (!text) return std::unexpected(fmt::format("Failed to serialize config: {}", text.error()));
  return text;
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

std::expected<json::Json, std::string> build_document(host::Host& app, const server::Server& server,
                                                      const config::AppConfig& settings, std::uint16_t socks_port) {
  std::vector<routing::RoutingRule> rules;
  if (auto routing = routing::get_routing_config(app)) rules = std::move(routing->rules);
  return generate_vless_config(server, socks_port, settings.routing_mode, rules, settings.tun_mode, settings.dns_remote,
                               settings.dns_direct);
}

// The engine's own verdict on a configuration file: "check -c". A check that
// cannot be run is logged and counts as passed, as at engine start.
Result engine_check(host::Host& app, const std::filesystem::path& path, process::Runner& runner) {
  auto engine = get_singbox_path(app);
  if (!engine) {
    log::warn(kTarget, "Could not run sing-box check: sing-box binary not found");
    return {};
  }
  auto checked = check_engine_config(*engine, path.string(), runner);
  if (checked) return {};
  if (!checked.error().ran) {
    log::warn(kTarget, "Could not run sing-box check: {}", checked.error().text);
    return {};
  }
  log::error(kTarget, "{}", checked.error().text);
  return std::unexpected(checked.error().reply);
}

bool engine_in_use(Services& s) {
  using K = ConnectionState::Kind;
  auto state = s.connection.get_state().kind();
  if (state == K::Connecting || state == K::Connected || state == K::Disconnecting) return true;
  auto status = s.supervisor.status().kind;
  return status == SidecarStatus::Kind::Starting || status == SidecarStatus::Kind::Running;
}

// Ends a connect that had reached Connecting: state Error with the text, no
// active server, the event "Error"; returns the text for the caller.
std::unexpected<std::string> connect_failed(host::Host& app, Services& s, std::string text) {
  s.connection.set_state(ConnectionState::error(text));
  s.connection.set_active_server(std::nullopt);
  emit_state(app, "Error");
  return std::unexpected(std::move(text));
}

// The reload both switch and reload end with: the engine's check of the new
// file, then SIGHUP and the bounded wait for its control API. `pending` is the
// new file; it replaces the configuration file only once the engine accepted it.
Result reload_engine(host::Host& app, Services& s, const std::filesystem::path& pending,
                     const std::filesystem::path& target) {
  std::error_code ec;
  auto pid = s.supervisor.pid();
  if (!pid) {
    std::filesystem::remove(pending, ec);
    std::string text = "sing-box process PID not available";
    s.connection.set_state(ConnectionState::error(text));
    s.connection.set_active_server(std::nullopt);
    emit_state(app, "Error");
    return std::unexpected(text);
  }
  if (auto checked = engine_check(app, pending, *s.seams.runner); !checked) {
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
    answered = check_clash_api();
  }
  if (!answered) log::warn(kTarget, "Health check timed out after SIGHUP reload, but sing-box may still be recovering");
  return {};
}

// Writes the regenerated document beside the configuration file for the
// engine's check. Errors carry the texts of switch and reload.
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string> write_pending(
    host::Host& app, const json::Json& document) {
  auto text = serialise(document);
  if (!text) return std::unexpected(text.error());
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to resolve app data dir: {}", dir.error()));
  auto pending = *dir / kPendingConfigFileName;
  if (auto w = write_private_file(pending, *text, "Failed to write config: {}", "Failed to set config permissions: {}");
      !w) {
    return std::unexpected(w.error());
  }
  return std::pair{pending, *dir / kEngineConfigFileName};
}

// Whether a start failed because one of its ports was taken after the
// allocation, in the engine's own words: something answered on the control port
// before the engine was run, or the engine ended saying it could not bind.
// What other programs hold at this moment proves nothing: they come and go.
bool port_taken_meanwhile(const SidecarError& error) {
  using K = SidecarError::Kind;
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
std::expected<AllocatedPorts, std::string> launch_engine(host::Host& app, Services& s, const server::Server& server,
                                                         const config::AppConfig& settings) {
  for (int attempt = 1;; ++attempt) {
    std::uint16_t socks_preferred = settings.proxy_port;
    std::uint16_t control_preferred = kInitialClashApiPort;
    if (attempt > 1) {
      socks_preferred = system_chosen_port().value_or(settings.proxy_port);
      control_preferred = system_chosen_port().value_or(kInitialClashApiPort);
    }
    auto ports = allocate_ports(socks_preferred, control_preferred);
    if (!ports) {
      auto text = fmt::format("Port allocation failed: {}", ports.error());
      log::error(kTarget, "{}", text);
      return std::unexpected(text);
    }
    ACTIVE_SOCKS_PORT = ports->socks;
    ACTIVE_HTTP_PORT = ports->http;
    CLASH_API_PORT = ports->control;
    new_clash_api_secret();

    auto document = build_document(app, server, settings, ports->socks);
    if (!document) return std::unexpected(document.error());
    auto text = serialise(*document);
    if (!text) return std::unexpected(text.error());
    auto dir = app.app_data_dir();
    if (!dir) return std::unexpected(fmt::format("Failed to resolve app data dir: {}", dir.error()));
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create app data dir: {}", errno_text(ec.value())));
    auto path = *dir / kEngineConfigFileName;
    if (auto w = write_private_file(path, *text, "Failed to write config file: {}",
                                    "Failed to set config file permissions: {}");
        !w) {
      return std::unexpected(w.error());
    }

    if (settings.tun_mode) {
      if (auto tun = ensure_tun_capability(app, *s.seams.runner); !tun) return std::unexpected(tun.error());
    }

    s.supervisor.kill_stale(path);
    auto engine = s.supervisor.start(app, path.string(), settings.tun_mode);
    if (engine) return *ports;
    auto failure = fmt::format("Failed to start sing-box: {}", engine.error().message());
    if (attempt == 1 && port_taken_meanwhile(engine.error())) {
      log::warn(kTarget, "{}; a port was taken after the allocation, starting once more on fresh ports", failure);
      continue;
    }
    log::error(kTarget, "{}", failure);
    s.activity->add_entry("error", failure);
    return std::unexpected(failure);
  }
}

traffic::TickState tick_state(ConnectionManager& connection) {
  switch (connection.get_state().kind()) {
    case ConnectionState::Kind::Connected: return traffic::TickState::Poll;
    case ConnectionState::Kind::Connecting:
    case ConnectionState::Kind::Disconnecting: return traffic::TickState::Skip;
    default: return traffic::TickState::Stop;
  }
}

}  // namespace

bool connection_lost(host::Host& app, Services& s) {
  auto& connection = s.connection;
  auto kind = connection.get_state().kind();
  if (kind != ConnectionState::Kind::Connected && kind != ConnectionState::Kind::Connecting) return false;
  // The engine is gone: leave no system proxy pointing at its dead port.
  // Released first, so whoever sees Error finds it off.
  s.proxy.release_held();
  if (!connection.set_state_if_up(ConnectionState::error("sing-box process died"))) return false;
  connection.set_active_server(std::nullopt);
  app.emit("connection-state-changed", "Error");
  return true;
}

namespace {

// One poller per connection, on the runtime; it supersedes any earlier one.
void start_traffic_poller(host::Host& app, Services& s) {
  auto generation = traffic::supersede_pollers();
  runtime::spawn([&app, &s, generation] {
    auto& connection = s.connection;
    traffic::PollerHooks hooks{
        [&connection] { return tick_state(connection); },
        [] { return traffic::poll_traffic(CLASH_API_PORT.load(), clash_api_secret()); },
        [&connection, &app](const traffic::TrafficResponse& sample) {
          connection.update_traffic(sample.up, sample.down);
          app.emit("traffic-stats", json::Json(to_json(traffic_stats(connection.get_speed()))));
        },
        [&app, &s] { (void)connection_lost(app, s); },
    };
    traffic::run_poller(generation, hooks);
  });
}

// Saves `last_server_id` in one read-change-write under the settings lock, so
// a settings save from the front end landing meanwhile is kept. Returns the
// read's error text; a failed save only logs (the connection stands either way).
std::expected<void, std::string> save_last_server(host::Host& app, const std::string& server_id) {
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

std::expected<void, std::string> connect(host::Host& app, Services& s, const std::string& server_id) {
  auto started = clock().now();
  if (!s.activity) return std::unexpected(std::string(kActivityClosed));
  // One connect at a time. A second one while the first runs (a double click)
  // would take the first one's engine down and undo it; it is refused with the
  // text of an engine already running, touching nothing.
  if (s.connect_running.exchange(true)) {
    return std::unexpected(
        fmt::format("Failed to start sing-box: {}", SidecarError{SidecarError::Kind::AlreadyRunning}.message()));
  }
  struct EndOfConnect {
    std::atomic<bool>& running;
    ~EndOfConnect() { running = false; }
  } end_of_connect{s.connect_running};

  auto server = server::get_server(app, server_id);
  if (!server) return std::unexpected(server.error());

  // One connection at a time: whatever runs now is taken down first, so no
  // engine or system proxy setting is ever left without its connection.
  if (engine_in_use(s)) {
    if (auto down = disconnect(app, s); !down) return down;
  }
  traffic::supersede_pollers();

  s.connection.set_state(ConnectionState::connecting());
  s.connection.set_active_server(*server);
  emit_state(app, "Connecting");
  s.activity->add_entry("info", fmt::format("Connecting to {}", server_label(*server)));

  auto settings = config::get_config(app);
  if (!settings) return connect_failed(app, s, settings.error());

  auto ports = launch_engine(app, s, *server, *settings);
  if (!ports) return connect_failed(app, s, ports.error());

  if (!settings->tun_mode) {
    auto manager = std::make_unique<proxy::ProxyManager>(app, proxy::macos::runner(s.seams.tools), ports->socks,
                                                         ports->http);
    if (auto installed = s.proxy.install(std::move(manager)); !installed) {
      if (auto stopped = s.supervisor.stop(); !stopped) {
        log::warn(kTarget, "Sidecar stop error after a failed system proxy: {}", stopped.error().message());
      }
      return connect_failed(app, s, installed.error());
    }
  }

  s.connection.set_state(ConnectionState::connected());
  s.connection.set_started_at(now_rfc3339());
  s.connection.reset_traffic();
  emit_state(app, "Connected");
  s.activity->add_entry("info",
                        fmt::format("Connected to {} in {:.1f}s", server_label(*server), seconds_since(started)));

  if (auto saved = save_last_server(app, server_id); !saved) {
    log::warn(kTarget, "Could not read settings to save the last server: {}", saved.error());
  }

  start_traffic_poller(app, s);
  return {};
}

std::expected<void, std::string> disconnect(host::Host& app, Services& s) {
  auto started = clock().now();
  if (!s.activity) return std::unexpected(std::string(kActivityClosed));

  s.connection.set_state(ConnectionState::disconnecting());
  emit_state(app, "Disconnecting");
  auto active = s.connection.get_active_server();
  s.activity->add_entry("info", active ? fmt::format("Disconnecting from {}", server_label(*active)) : "Disconnecting");

  auto started_at = s.connection.get_started_at();
  auto totals = s.connection.get_traffic();
  if (started_at) {
    auto recorded = s.statistics ? s.statistics->record_session(*started_at, now_rfc3339(), totals.up, totals.down,
                                                                active ? active->name : std::string())
                                 : std::expected<void, std::string>(std::unexpected(std::string(kActivityClosed)));
    if (!recorded) log::warn(kTarget, "Failed to record session stats: {}", recorded.error());
  }
  s.connection.set_started_at(std::nullopt);

  if (!s.proxy.release_held()) log::warn(kTarget, "No active proxy manager to clear during disconnect");

  if (auto stopped = s.supervisor.stop(); !stopped) {
    log::warn(kTarget, "Sidecar stop error during disconnect: {}", stopped.error().message());
  }

  s.connection.set_state(ConnectionState::disconnected());
  s.connection.set_active_server(std::nullopt);
  s.connection.reset_traffic();
  emit_state(app, "Disconnected");
  s.activity->add_entry("info", fmt::format("Disconnected in {:.1f}s", seconds_since(started)));
  return {};
}

std::expected<void, std::string> switch_server(host::Host& app, Services& s, const std::string& server_id) {
  if (!s.activity) return std::unexpected(std::string(kActivityClosed));
  if (s.connection.get_state().kind() != ConnectionState::Kind::Connected) {
    return std::unexpected(std::string("Not connected"));
  }

  auto server = server::get_server(app, server_id);
  if (!server) return std::unexpected(server.error());

  s.connection.set_state(ConnectionState::connecting());
  emit_state(app, "Connecting");
  // Until the engine has the new file, it still serves the old server: a
  // failure here returns to Connected rather than leaving Connecting behind.
  auto back_to_connected = [&](std::string text) {
    s.connection.set_state(ConnectionState::connected());
    emit_state(app, "Connected");
    return std::unexpected(std::move(text));
  };

  auto settings = config::get_config(app);
  if (!settings) return back_to_connected(settings.error());
  auto document = build_document(app, *server, *settings, ACTIVE_SOCKS_PORT.load());
  if (!document) return back_to_connected(document.error());
  auto files = write_pending(app, *document);
  if (!files) return back_to_connected(files.error());

  if (auto reloaded = reload_engine(app, s, files->first, files->second); !reloaded) return reloaded;

  s.connection.set_active_server(*server);
  s.connection.set_state(ConnectionState::connected());
  s.connection.reset_traffic();
  emit_state(app, "Connected");

  if (auto saved = save_last_server(app, server_id); !saved) return saved;

  s.activity->add_entry("info", fmt::format("Switched to server {}", server_label(*server)));
  return {};
}

std::expected<void, std::string> reload_config(host::Host& app, Services& s) {
  if (!s.activity) return std::unexpected(std::string(kActivityClosed));
  if (s.connection.get_state().kind() != ConnectionState::Kind::Connected) {
    return std::unexpected(std::string("Not connected"));
  }
  auto active = s.connection.get_active_server();
  if (!active) return std::unexpected(std::string("No active server"));

  auto settings = config::get_config(app);
  if (!settings) return std::unexpected(settings.error());
  auto document = build_document(app, *active, *settings, ACTIVE_SOCKS_PORT.load());
  if (!document) return std::unexpected(document.error());
  auto files = write_pending(app, *document);
  if (!files) return std::unexpected(files.error());

  s.connection.set_state(ConnectionState::connecting());
  emit_state(app, "Connecting");
  if (auto reloaded = reload_engine(app, s, files->first, files->second); !reloaded) return reloaded;

  s.connection.set_state(ConnectionState::connected());
  s.connection.reset_traffic();
  emit_state(app, "Connected");
  s.activity->add_entry("info", fmt::format("Hot-reloaded config via SIGHUP (routing_mode={})",
                                            config::to_string(settings->routing_mode)));
  return {};
}

}  // namespace zentor::core
