/*
 * Builds the tray icon and routes its menu clicks: two ids are handled natively and the rest are
 * passed to the front end.
 */
#include "shell/tray_icon.hpp"

#include "shell/quit.hpp"
#include "tray/menu.hpp"
#include "utils/runtime.hpp"

namespace zentor::shell {

std::expected<void, std::string> setup_tray(AppHandle& app, core::Services& services) {
  tray::TrayIcon spec;
  spec.id = std::string(tray::kTrayId);
  spec.image = tray::TrayImage::Disconnected;
  spec.menu = tray::startup_menu();
  spec.tooltip = kTrayTooltip;
  // Captured by reference, so `app` and `services` must outlive the tray's handler.
  spec.on_menu_event = [&app, &services](const std::string& id) { on_tray_menu_event(app, services, id); };
  return app.tray().create_tray(std::move(spec));
}

void on_tray_menu_event(AppHandle& app, core::Services& services, const std::string& id) {
  if (id == "quit") {
    runtime::spawn([&app, &services] { quit_from_tray(app, services); });
  } else if (id == "show_window") {
    app.show_main_window();
  } else {
    app.emit("tray-action", id);
  }
}

}  // namespace zentor::shell
