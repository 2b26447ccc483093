/*
 * Passes the settings between the front end and the config store; an error text from either side
 * becomes the reply unchanged.
 */
#include "commands/config.hpp"

#include "config/app_config.hpp"

namespace zentor::commands {

Reply get_config_command(const Call& call) {
  auto config = config::get_config(call.app);
  if (!config) return std::unexpected(config.error());
  return config::to_json(*config);
}

Reply update_config_command(const Call& call) {
  auto record = arg_record<config::AppConfig>(call, "config", config::read_app_config);
  if (!record) return std::unexpected(record.error());
  auto saved = config::update_config(call.app, *record);
  if (!saved) return std::unexpected(saved.error());
  // Success carries no data, so the reply is JSON null, which the caller can tell from an error.
  return nullptr;
}

}  // namespace zentor::commands
