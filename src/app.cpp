#include "app.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>

#include "commands/build_info.hpp"
#include "commands/connection_state.hpp"
#include "commands/proxy.hpp"
#include "commands/sidecar_commands.hpp"
#include "core/upstream_monitor.hpp"
#include "shell/listeners.hpp"

namespace zentor::app {

log::InitOutcome start_process(LogFallback fallback) {
  std::signal(SIGPIPE, SIG_IGN);
  auto outcome = log::init_from_environment();
  if (!outcome.to_file && fallback == LogFallback::Drop) {
    log::install(log::Filter::info(), nullptr);
  } else if (!outcome.to_file && fallback == LogFallback::Stderr) {
    auto mutex = std::make_shared<std::mutex>();
    log::install(log::Filter::info(), [mutex](const log::Record& r) {
      std::string line = log::format_line(r, false);
      std::lock_guard lock(*mutex);
      std::string_view rest = line;
      while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    });
  }
  log::info("zentor_lib", "{}", commands::build_record_message());
  return outcome;
}

void register_shared_states(shell::AppHandle& app) {
  app.manage(std::make_shared<commands::SidecarState>());
  app.manage(std::make_shared<commands::ProxyState>());
  app.manage(std::make_shared<commands::ConnectionStateWrapper>());
}

std::expected<void, std::string> setup_app(shell::AppHandle& app) {
  shell::store_app_handle(app);
  shell::register_activity_states(app);
  shell::set_upstream_reset(core::upstream_monitor::reset);
  shell::register_connection_state_listener(app);
  return {};
}

}  // namespace zentor::app
