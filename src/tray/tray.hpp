// The tray icon as four calls, and the in-memory tray.
//
// The desktop shell implements `Tray` with the real indicator; zentor-headless,
// tests and benchmarks use `MemoryTray`, which draws nothing and can be read
// back (tray_record) and clicked (click_tray_item). The four calls belong to
// the main thread; the in-memory tray also tolerates any thread.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.hpp"
#include "tray/menu.hpp"

namespace zentor::tray {

// Receives the id of each clicked item, on the main thread. Only enabled
// items of the current menu can be clicked.
using TrayMenuHandler = std::function<void(const std::string& item_id)>;

struct TrayIcon {
  std::string id;
  TrayImage image = TrayImage::Disconnected;
  Menu menu;
  std::string tooltip;
  TrayMenuHandler on_menu_event;
};

class Tray {
 public:
  virtual ~Tray() = default;

  // Builds the tray icon and registers it under its id for the life of the
  // process. Fails with the shell's error text; the in-memory tray fails only
  // for an id already registered ("Tray icon {} already exists").
  virtual std::expected<void, std::string> create_tray(TrayIcon icon) = 0;
  // Whether a tray icon with that id is registered.
  virtual bool has_tray(std::string_view id) const = 0;
  // Shows the image on that icon. An unknown id fails with "Tray icon not
  // found"; other failures are the shell's error text.
  virtual std::expected<void, std::string> set_tray_image(std::string_view id, TrayImage image) = 0;
  // Replaces the icon's whole menu; on failure the previous menu stays.
  // Errors as set_tray_image.
  virtual std::expected<void, std::string> set_tray_menu(std::string_view id, const Menu& menu) = 0;

  // The connected flag for which the image was last set with success (false
  // at start, as a new icon shows the disconnected image). Only rebuild_menu
  // uses it, on the main thread.
  bool shows_connected = false;
};

// What the in-memory tray holds for an id. image_sets and menu_sets count the
// successful set_tray_image and set_tray_menu calls; creation counts for
// neither.
struct TrayRecord {
  TrayImage image = TrayImage::Disconnected;
  Menu menu;
  std::string tooltip;
  int image_sets = 0;
  int menu_sets = 0;
};

class MemoryTray : public Tray {
 public:
  // Clicks are posted to the host's main thread; the host must outlive the tray.
  explicit MemoryTray(host::Host& host) : host_(host) {}

  std::expected<void, std::string> create_tray(TrayIcon icon) override;
  bool has_tray(std::string_view id) const override;
  std::expected<void, std::string> set_tray_image(std::string_view id, TrayImage image) override;
  std::expected<void, std::string> set_tray_menu(std::string_view id, const Menu& menu) override;

  // What the tray holds for an id (none when it has no such tray).
  std::optional<TrayRecord> tray_record(std::string_view id) const;
  // A click: when the current menu of that tray holds an enabled item with
  // that id, posts the handler's call with the id to the main thread and
  // returns true; otherwise does nothing and returns false.
  bool click_tray_item(std::string_view tray_id, std::string_view item_id);

 private:
  std::expected<void, std::string> update_tray(std::string_view id, const std::function<void(TrayRecord&)>& change);
  struct RecordedTray {
    TrayRecord record;
    TrayMenuHandler handler;
  };
  host::Host& host_;
  mutable std::mutex trays_mutex_;
  std::map<std::string, RecordedTray, std::less<>> trays_;
};

}  // namespace zentor::tray
