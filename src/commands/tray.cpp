/*
 * Reads the whole menu record first and rebuilds the tray only from one that parsed.
 */
#include "commands/tray.hpp"

#include "tray/rebuild.hpp"

namespace zentor::commands {

Reply refresh_tray_menu_command(const Call& call) {
  auto data = arg_record<tray::TrayMenuData>(call, "data", tray::read_tray_menu_data);
  if (!data) return std::unexpected(data.error());
  return done(tray::rebuild_menu(call.app.tray(), *data));
}

}  // namespace zentor::commands
