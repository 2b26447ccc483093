/*
 * Keeps tray icons in a map from id to record and click handler, with one mutex over all access to
 * it. Image and menu changes both pass through update_tray, which finds the icon and applies the
 * change under the lock. A click is checked against the menu held at that moment, and the
 * handler's call is then posted to the host.
 */
#include "tray/tray.hpp"

#include <fmt/format.h>

namespace zentor::tray {
namespace {
constexpr std::string_view kTrayNotFound = "Tray icon not found";
}  // namespace

std::expected<void, std::string> MemoryTray::create_tray(TrayIcon icon) {
  std::lock_guard lock(trays_mutex_);
  if (trays_.contains(icon.id)) return std::unexpected(fmt::format("Tray icon {} already exists", icon.id));
  RecordedTray tray{.record = {.image = icon.image, .menu = std::move(icon.menu), .tooltip = std::move(icon.tooltip)},
                    .handler = std::move(icon.on_menu_event)};
  trays_.emplace(std::move(icon.id), std::move(tray));
  return {};
}

bool MemoryTray::has_tray(std::string_view id) const {
  std::lock_guard lock(trays_mutex_);
  return trays_.find(id) != trays_.end();
}

std::expected<void, std::string> MemoryTray::update_tray(std::string_view id,
                                                         const std::function<void(TrayRecord&)>& change) {
  std::lock_guard lock(trays_mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::unexpected(std::string(kTrayNotFound));
  // Runs with trays_mutex_ held, so change must not call back into this tray: the mutex is not
  // recursive.
  change(it->second.record);
  return {};
}

std::expected<void, std::string> MemoryTray::set_tray_image(std::string_view id, TrayImage image) {
  return update_tray(id, [&](TrayRecord& r) {
    r.image = image;
    ++r.image_sets;
  });
}

std::expected<void, std::string> MemoryTray::set_tray_menu(std::string_view id, const Menu& menu) {
  return update_tray(id, [&](TrayRecord& r) {
    r.menu = menu;
    ++r.menu_sets;
  });
}

std::optional<TrayRecord> MemoryTray::tray_record(std::string_view id) const {
  std::lock_guard lock(trays_mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second.record;
}

bool MemoryTray::click_tray_item(std::string_view tray_id, std::string_view item_id) {
  TrayMenuHandler handler;
  {
    std::lock_guard lock(trays_mutex_);
    auto it = trays_.find(tray_id);
    if (it == trays_.end() || !it->second.handler) return false;
    auto item = find_item(it->second.record.menu, item_id);
    if (!item || !item->enabled) return false;
    // Copied so that the posted call needs neither the lock nor the map entry; a handler may
    // itself replace the menu.
    handler = it->second.handler;
  }
  // The id is copied too, since the caller's view may be gone when the call runs.
  host_.post_main([handler = std::move(handler), id = std::string(item_id)] { handler(id); });
  return true;
}

}  // namespace zentor::tray
