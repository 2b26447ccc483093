#include "commands/config.hpp"

#include "config/app_config.hpp"

namespace zentor::commands {

Reply get_config_command(const json::Ordered&, shell::AppHandle& app) {
  auto config = config::get_config(app);
  if (!config) return std::unexpected(config.error());
  return config::to_json(*config);
}

Reply update_config_command(const json::Ordered& args, shell::AppHandle& app) {
  auto record = arg_record<config::AppConfig>(args, "update_config", "config", config::read_app_config);
  if (!record) return std::unexpected(record.error());
  auto saved = config::update_config(app, *record);
  if (!saved) return std::unexpected(saved.error());
  return nullptr;
}

}  // namespace zentor::commands
