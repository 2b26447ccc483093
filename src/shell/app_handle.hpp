// The application handle: what the native side needs of the shell that hosts it.
//
// Both shells (the desktop window and zentor-headless) and the tests provide one.
// It carries: events to the front end, native listeners of those events, the
// typed shared states, the data and resource folders, posting work to the
// main thread, and the tray icon. All members may be called from any thread,
// except the tray calls, which belong to the main thread.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "tray/menu.hpp"

namespace zentor::shell {

class AppHandle {
 public:
  using Listener = std::function<void(const std::string& payload_json)>;

  virtual ~AppHandle() = default;

  // Sends the event to the front end and to every native listener of that name
  // (listeners receive the payload serialised as JSON text, as the window shell
  // delivers it). Delivery failures are swallowed; emitting never fails.
  void emit(std::string_view event, const nlohmann::json& payload);

  // Registers a native listener; it stays for the life of the handle.
  void listen(std::string event, Listener listener);

  // --- The window "main" and the end of the event loop ----------------------
  //
  // The defaults below have no window and no event loop: they only count and
  // record the requests (zentor-headless and tests); the desktop shell
  // overrides both.

  // Shows the window "main" and then gives it the keyboard focus; the work is
  // carried out on the main thread and a failure of either step is ignored (a
  // minimised window is not restored). False when there is no such window.
  virtual bool show_main_window();
  // Asks the shell to end its event loop; the exit handler then runs and the
  // process ends with the status. Never blocks.
  virtual void request_exit(int status);
  // What the defaults recorded: the number of show requests, and the status of
  // the last exit request (none before the first).
  int main_window_show_requests() const;
  std::optional<int> exit_requested() const;

  // The per-user data folder (not created here).
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const;
  // The folder of shipped resources (beside the executable).
  virtual std::filesystem::path resource_dir() const;

  // Runs the function on the main thread, after the current main-thread work.
  virtual void post_main(std::function<void()> fn) = 0;

  // --- The tray icon --------------------------------------------------------
  //
  // The default implementation below keeps the trays in memory and draws
  // nothing: zentor-headless, tests and benchmarks use it, and can read back
  // what was set (tray_record) and click items (click_tray_item). The desktop
  // shell overrides the four virtual calls with the real tray.

  // Receives the id of each clicked item, on the main thread. Only enabled
  // items of the current menu can be clicked.
  using TrayMenuHandler = std::function<void(const std::string& item_id)>;

  struct TrayIcon {
    std::string id;
    tray::TrayImage image = tray::TrayImage::Disconnected;
    tray::Menu menu;
    std::string tooltip;
    TrayMenuHandler on_menu_event;
  };

  // Builds the tray icon and registers it under its id for the life of the
  // process. Fails with the shell's error text; the in-memory tray fails only
  // for an id already registered ("Tray icon {} already exists").
  virtual std::expected<void, std::string> create_tray(TrayIcon icon);
  // Whether a tray icon with that id is registered.
  virtual bool has_tray(std::string_view id) const;
  // Shows the image on that icon. An unknown id fails with "Tray icon not
  // found"; other failures are the shell's error text.
  virtual std::expected<void, std::string> set_tray_image(std::string_view id, tray::TrayImage image);
  // Replaces the icon's whole menu; on failure the previous menu stays.
  // Errors as set_tray_image.
  virtual std::expected<void, std::string> set_tray_menu(std::string_view id, const tray::Menu& menu);

  // What the in-memory tray holds for an id (none when it has no such tray).
  // image_sets and menu_sets count the successful set_tray_image and
  // set_tray_menu calls; creation counts for neither.
  struct TrayRecord {
    tray::TrayImage image = tray::TrayImage::Disconnected;
    tray::Menu menu;
    std::string tooltip;
    int image_sets = 0;
    int menu_sets = 0;
  };
  std::optional<TrayRecord> tray_record(std::string_view id) const;
  // A click on the in-memory tray: when the current menu of that tray holds an
  // enabled item with that id, posts the handler's call with the id to the
  // main thread and returns true; otherwise does nothing and returns false.
  bool click_tray_item(std::string_view tray_id, std::string_view item_id);

  // Shared states, one per type. The first registration of a type wins and
  // later ones are ignored (returns false), as the window shell does.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(states_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state))).second;
  }
  // The registered state of that type, or nullptr when none is registered.
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(states_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 protected:
  // Delivers one event to the front end; the payload is already JSON.
  virtual void deliver(std::string_view event, const nlohmann::json& payload) = 0;

 private:
  mutable std::mutex states_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::atomic<int> show_requests_{0};
  std::atomic<int> exit_status_{-1};
  std::mutex listeners_mutex_;
  std::multimap<std::string, std::shared_ptr<Listener>, std::less<>> listeners_;
  std::expected<void, std::string> update_tray(std::string_view id, const std::function<void(TrayRecord&)>& change);
  struct RecordedTray {
    TrayRecord record;
    TrayMenuHandler handler;
  };
  mutable std::mutex trays_mutex_;
  std::map<std::string, RecordedTray, std::less<>> trays_;
};

}  // namespace zentor::shell
