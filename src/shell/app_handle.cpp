#include "shell/app_handle.hpp"

#include <fmt/format.h>

#include "utils/paths.hpp"

namespace zentor::shell {

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) {
  try {
    deliver(event, payload);
  } catch (...) {
    // A failed delivery to the front end never changes an operation's outcome.
  }
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    auto [first, last] = listeners_.equal_range(event);
    for (auto it = first; it != last; ++it) targets.push_back(it->second);
  }
  if (targets.empty()) return;
  std::string text = payload.dump();
  for (auto& listener : targets) (*listener)(text);
}

void AppHandle::listen(std::string event, Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace(std::move(event), std::make_shared<Listener>(std::move(listener)));
}

bool AppHandle::show_main_window() {
  ++show_requests_;
  return false;
}

void AppHandle::request_exit(int status) { exit_status_ = status; }

int AppHandle::main_window_show_requests() const { return show_requests_; }

std::optional<int> AppHandle::exit_requested() const {
  int status = exit_status_;
  if (status < 0) return std::nullopt;
  return status;
}

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  return paths::resolve_data_dir();
}

std::filesystem::path AppHandle::resource_dir() const { return paths::executable_dir(); }

namespace {
constexpr std::string_view kTrayNotFound = "Tray icon not found";
}  // namespace

std::expected<void, std::string> AppHandle::create_tray(TrayIcon icon) {
  std::lock_guard lock(trays_mutex_);
  if (trays_.contains(icon.id)) return std::unexpected(fmt::format("Tray icon {} already exists", icon.id));
  RecordedTray tray{.record = {.image = icon.image, .menu = std::move(icon.menu), .tooltip = std::move(icon.tooltip)},
                    .handler = std::move(icon.on_menu_event)};
  trays_.emplace(std::move(icon.id), std::move(tray));
  return {};
}

bool AppHandle::has_tray(std::string_view id) const {
  std::lock_guard lock(trays_mutex_);
  return trays_.find(id) != trays_.end();
}

std::expected<void, std::string> AppHandle::update_tray(std::string_view id,
                                                       const std::function<void(TrayRecord&)>& change) {
  std::lock_guard lock(trays_mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::unexpected(std::string(kTrayNotFound));
  change(it->second.record);
  return {};
}

std::expected<void, std::string> AppHandle::set_tray_image(std::string_view id, tray::TrayImage image) {
  return update_tray(id, [&](TrayRecord& r) {
    r.image = image;
    ++r.image_sets;
  });
}

std::expected<void, std::string> AppHandle::set_tray_menu(std::string_view id, const tray::Menu& menu) {
  return update_tray(id, [&](TrayRecord& r) {
    r.menu = menu;
    ++r.menu_sets;
  });
}

std::optional<AppHandle::TrayRecord> AppHandle::tray_record(std::string_view id) const {
  std::lock_guard lock(trays_mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second.record;
}

bool AppHandle::click_tray_item(std::string_view tray_id, std::string_view item_id) {
  TrayMenuHandler handler;
  {
    std::lock_guard lock(trays_mutex_);
    auto it = trays_.find(tray_id);
    if (it == trays_.end() || !it->second.handler) return false;
    auto item = tray::find_item(it->second.record.menu, item_id);
    if (!item || !item->enabled) return false;
    handler = it->second.handler;
  }
  post_main([handler = std::move(handler), id = std::string(item_id)] { handler(id); });
  return true;
}

}  // namespace zentor::shell
