/*
 * Turns the settings record into JSON and back and orders its changes on disk. Reads go through
 * load, which swaps the legacy direct DNS address in memory and flags it, leaving the save to its
 * caller. get_config reads without the lock and takes config_lock only when a migration must be
 * saved, whereas update_config and modify_config hold it from start to finish. load takes no lock
 * itself, so it can run inside or outside the locked section.
 */
#include "config/app_config.hpp"

#include <array>

namespace zentor::config {
namespace {

constexpr std::string_view kLegacyDnsDirect = "223.5.5.5";
// The routing mode names in the order of the enum values.
constexpr std::string_view kModeNames[] = {"global", "rules", "direct"};

// Reads the file, applying the DNS migration in memory. `migrated` tells the
// caller that the record differs from the file.
std::expected<AppConfig, std::string> load(const host::Host& app, bool& migrated,
                                           std::filesystem::path* path_out = nullptr) {
  // Cleared on entry, so get_config can pass the same flag to two loads without carrying over the
  // first result.
  migrated = false;
  auto dir = ensure_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto path = *dir / kConfigFileName;
  if (path_out != nullptr) *path_out = path;
  auto config = read_json<AppConfig>(path);
  if (!config) return config;
  if (config->dns_direct == kLegacyDnsDirect) {
    config->dns_direct = default_dns_direct();
    migrated = true;
  }
  return config;
}

}  // namespace

// The enum value is the index, so RoutingMode::Rules (1) gives "rules"; reordering the enum or
// kModeNames alone would change what stored files mean.
std::string_view to_string(RoutingMode mode) { return kModeNames[static_cast<int>(mode)]; }
json::Ordered to_json(RoutingMode mode) { return std::string(to_string(mode)); }
RoutingMode read_routing_mode(const json::Ordered& value) {
  return static_cast<RoutingMode>(json::as_variant_index(value, kModeNames));
}
std::expected<RoutingMode, std::string> routing_mode_from_json(const json::Ordered& value) {
  return json::read_value<RoutingMode>(value, read_routing_mode);
}

std::string default_dns_remote() { return "1.1.1.1"; }
std::string default_dns_direct() { return "77.88.8.8"; }

json::Ordered to_json(const AppConfig& c) {
  json::Ordered j = json::Ordered::object();
  j["proxy_port"] = c.proxy_port;
  j["theme"] = c.theme;
  j["language"] = c.language;
  j["autostart"] = c.autostart;
  j["minimize_to_tray"] = c.minimize_to_tray;
  j["routing_mode"] = to_json(c.routing_mode);
  j["last_server_id"] = c.last_server_id ? json::Ordered(*c.last_server_id) : json::Ordered(nullptr);
  j["tun_mode"] = c.tun_mode;
  j["dns_remote"] = c.dns_remote;
  j["dns_direct"] = c.dns_direct;
  j["dns_hijack"] = c.dns_hijack;
  j["subscription_refresh_hours"] = c.subscription_refresh_hours;
  return j;
}

AppConfig read_app_config(const json::Ordered& value) {
  static constexpr auto kFields = std::to_array<json::Field<AppConfig>>({
      {"proxy_port", true, json::set_uint<&AppConfig::proxy_port>},
      {"theme", true, json::set_text<&AppConfig::theme>},
      {"language", true, json::set_text<&AppConfig::language>},
      {"autostart", true, json::set_flag<&AppConfig::autostart>},
      {"minimize_to_tray", true, json::set_flag<&AppConfig::minimize_to_tray>},
      {"routing_mode", false, json::set_with<&AppConfig::routing_mode, read_routing_mode>},
      {"last_server_id", false, json::set_opt_text<&AppConfig::last_server_id>},
      {"tun_mode", false, json::set_flag<&AppConfig::tun_mode>},
      {"dns_remote", false, json::set_text<&AppConfig::dns_remote>},
      {"dns_direct", false, json::set_text<&AppConfig::dns_direct>},
      {"dns_hijack", false, json::set_flag<&AppConfig::dns_hijack>},
      {"subscription_refresh_hours", false, json::set_uint<&AppConfig::subscription_refresh_hours>},
  });
  // Absent optional keys take their fallback, which differs from the default
  // record only for tun_mode.
  AppConfig c;
  c.tun_mode = false;
  json::read_fields(c, value, "AppConfig", kFields);
  return c;
}

std::expected<AppConfig, std::string> app_config_from_json(const json::Ordered& value) {
  return json::read_value<AppConfig>(value, read_app_config);
}

// Allocated once and never freed, so the mutex outlives static destruction and a thread still
// saving at exit finds it valid.
std::mutex& config_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::expected<AppConfig, std::string> get_config(const host::Host& app) {
  bool migrated = false;
  auto config = load(app, migrated);
  if (!config || !migrated) return config;
  // The migration save is a read-change-write: redo it under the lock so an
  // update saved since the first read is not overwritten.
  std::lock_guard lock(config_lock());
  std::filesystem::path path;
  // load sets migrated anew: if another thread has saved the new address since the first read, the
  // flag ends false and nothing is written.
  auto fresh = load(app, migrated, &path);
  if (fresh && migrated) (void)write_json(path, *fresh);
  if (fresh) return fresh;
  // The second read failed, so the first record, already migrated in memory, is returned instead
  // of an error.
  return config;
}

std::expected<void, std::string> update_config(const host::Host& app, const AppConfig& config) {
  std::lock_guard lock(config_lock());
  auto dir = ensure_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return write_json(*dir / kConfigFileName, config);
}

std::expected<AppConfig, std::string> modify_config(const host::Host& app,
                                                    const std::function<bool(AppConfig&)>& change) {
  std::lock_guard lock(config_lock());
  bool migrated = false;
  std::filesystem::path path;
  auto config = load(app, migrated, &path);
  if (!config) return config;
  bool changed = change(*config);
  if (changed || migrated) {
    auto saved = write_json(path, *config);
    // A failed save is an error only when change asked for it; after a failed migration-only save
    // the file keeps the old address and the next load migrates it again.
    if (!saved && changed) return std::unexpected(saved.error());
  }
  return config;
}

}  // namespace zentor::config
