#include "shell/tray_icon.hpp"

#include "app.hpp"
#include "commands/proxy.hpp"
#include "commands/sidecar_commands.hpp"
#include "shell/quit_signals.hpp"
#include "tray/menu.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace zentor::shell {

constexpr std::string_view kTarget = "zentor_lib::tray";

std::expected<void, std::string> setup_tray(AppHandle& app) {
  tray::TrayIcon spec;
  spec.id = std::string(tray::kTrayId);
  spec.image = tray::TrayImage::Disconnected;
  spec.menu = tray::startup_menu();
  spec.tooltip = kTrayTooltip;
  spec.on_menu_event = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  return app.create_tray(std::move(spec));
}

void on_tray_menu_event(AppHandle& app, const std::string& id) {
  if (id == "quit") {
    runtime::spawn([&app] { quit_from_tray(app); });
  } else if (id == "show_window") {
    app.show_main_window();
  } else {
    app.emit("tray-action", id);
  }
}

void switch_proxy_off_for_quit(AppHandle& app) {
  if (auto proxy = app.state<commands::ProxyState>()) (void)proxy->close();
}

void stop_engine_and_proxy(AppHandle& app) {
  switch_proxy_off_for_quit(app);
  if (auto sidecar = app.state<commands::SidecarState>()) {
    sidecar->manager.refuse_starts();
    if (auto stopped = sidecar->manager.stop(); !stopped) {
      log::warn(kTarget, "Error stopping sidecar on quit: {}", stopped.error().message());
    }
  }
}

void quit_from_tray(AppHandle& app) {
  stop_engine_and_proxy(app);
  app.request_exit(0);
}

std::expected<void, std::string> quit_on_signals(AppHandle& app) {
  return watch_quit_signals({
      .switch_proxy_off = [&app] { switch_proxy_off_for_quit(app); },
      .begin_quit = [&app] { runtime::spawn([&app] { quit_from_tray(app); }); },
      .deadline_passed = [&app] { end_process_once(0, [&app] { app::on_exit(app); }); },
  });
}

}  // namespace zentor::shell
