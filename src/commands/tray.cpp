#include "commands/tray.hpp"

#include "tray/rebuild.hpp"

namespace zentor::commands {

Reply refresh_tray_menu_command(const json::Ordered& args, shell::AppHandle& app) {
  auto data = arg_record<tray::TrayMenuData>(args, "refresh_tray_menu", "data", tray::read_tray_menu_data);
  if (!data) return std::unexpected(data.error());
  return done(tray::rebuild_menu(app, app, *data));
}

}  // namespace zentor::commands
