// The user's settings, "config.json" in the data folder.
//
// Reading: the twelve keys below; the first five are required, the others take
// their fallback when absent (routing_mode "global", last_server_id none,
// tun_mode false, dns_remote default_dns_remote(), dns_direct
// default_dns_direct(), dns_hijack false, subscription_refresh_hours 0).
// Unknown keys are ignored. The default record (missing or unreadable file)
// differs: tun_mode true. Numbers must be non-negative integers in range.
// Writing: all twelve keys in declaration order, last_server_id null when none.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/storage.hpp"
#include "host/host.hpp"
#include "utils/json.hpp"

namespace zentor::config {

// How the engine routes traffic: everything through the proxy, by the routing
// rules, or everything directly. JSON: "global", "rules", "direct"; reading
// anything else fails with "unknown variant `x`, expected one of `global`,
// `rules`, `direct`".
enum class RoutingMode { Global, Rules, Direct };
std::string_view to_string(RoutingMode mode);
json::Ordered to_json(RoutingMode mode);
// Throws json::ReadError with the reader message.
RoutingMode read_routing_mode(const json::Ordered& value);
std::expected<RoutingMode, std::string> routing_mode_from_json(const json::Ordered& value);

std::string default_dns_remote();  // "1.1.1.1"
std::string default_dns_direct();  // "77.88.8.8"

// Member defaults are the default record.
struct AppConfig {
  std::uint16_t proxy_port = 1080;
  std::string theme = "system";
  std::string language = "en";
  bool autostart = false;
  bool minimize_to_tray = true;
  RoutingMode routing_mode = RoutingMode::Global;
  std::optional<std::string> last_server_id;
  bool tun_mode = true;
  std::string dns_remote = default_dns_remote();
  std::string dns_direct = default_dns_direct();
  bool dns_hijack = false;
  std::uint8_t subscription_refresh_hours = 0;
  bool operator==(const AppConfig&) const = default;
};

json::Ordered to_json(const AppConfig& config);
// Throws json::ReadError with the reader message.
AppConfig read_app_config(const json::Ordered& value);
std::expected<AppConfig, std::string> app_config_from_json(const json::Ordered& value);

inline constexpr const char* kConfigFileName = "config.json";

// Serialises every read-change-write of the settings. Never nested with another
// lock; never held by a caller of get_config/update_config/modify_config (they
// take it themselves where needed).
std::mutex& config_lock();

// The settings: the default record when "config.json" is missing or does not
// parse; the store's error text when the folder cannot be made or the file
// cannot be read. A stored dns_direct of exactly "223.5.5.5" comes back as
// "77.88.8.8" and is saved so (under config_lock; a failed save is ignored).
// Writes nothing else. Any thread.
std::expected<AppConfig, std::string> get_config(const host::Host& app);

// Saves the whole record as given, under config_lock. Returns the store's error
// text on failure ("config.json" then keeps its previous content). Any thread.
std::expected<void, std::string> update_config(const host::Host& app, const AppConfig& config);

// One read-change-write under config_lock, so no concurrent update is lost:
// reads the settings (as get_config, the migration included), calls `change`,
// and saves when it returns true. Returns the record after the change, or the
// read or save error text (nothing saved then). `change` must not call back into
// the settings functions. Any thread.
std::expected<AppConfig, std::string> modify_config(const host::Host& app,
                                                    const std::function<bool(AppConfig&)>& change);

}  // namespace zentor::config

template <>
struct zentor::config::StoreRecord<zentor::config::AppConfig> {
  static constexpr std::string_view type_name = "zentor_lib::config::app_config::AppConfig";
  static AppConfig default_value() { return {}; }
  static AppConfig read(const json::Ordered& doc) { return read_app_config(doc); }
  static json::Ordered write(const AppConfig& value) { return to_json(value); }
};
