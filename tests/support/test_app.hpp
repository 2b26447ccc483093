// An application handle for tests: records every event sent to the front end,
// runs main-thread posts at once on the caller's thread, and uses the sandbox
// HOME for its data folder. Its tray is an in-memory one (read it back with
// tray_record), with failures that tests can switch on.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"

namespace zentor::testing {

struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
};

// The in-memory tray with failures that tests can switch on.
class TestTray final : public tray::MemoryTray {
 public:
  explicit TestTray(host::Host& host) : MemoryTray(host) {}

  // From now on set_tray_image / set_tray_menu fail with the text and change
  // nothing; an empty text makes them succeed again.
  void fail_tray_image(std::string text) {
    std::lock_guard lock(mutex_);
    image_failure_ = std::move(text);
  }
  void fail_tray_menu(std::string text) {
    std::lock_guard lock(mutex_);
    menu_failure_ = std::move(text);
  }
  std::expected<void, std::string> set_tray_image(std::string_view id, tray::TrayImage image) override {
    if (auto failure = failure_of(image_failure_); !failure.empty()) return std::unexpected(failure);
    return MemoryTray::set_tray_image(id, image);
  }
  std::expected<void, std::string> set_tray_menu(std::string_view id, const tray::Menu& menu) override {
    if (auto failure = failure_of(menu_failure_); !failure.empty()) return std::unexpected(failure);
    return MemoryTray::set_tray_menu(id, menu);
  }

 private:
  std::string failure_of(const std::string& failure) const {
    std::lock_guard lock(mutex_);
    return failure;
  }

  mutable std::mutex mutex_;
  std::string image_failure_;
  std::string menu_failure_;
};

class TestApp final : public shell::AppHandle {
 public:
  TestApp() : AppHandle(tray_), tray_(*this) {}

  void post_main(std::function<void()> fn) override { fn(); }

  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Payloads of the events with that name, in order.
  std::vector<nlohmann::json> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  TestTray& test_tray() { return tray_; }
  std::optional<tray::TrayRecord> tray_record(std::string_view id) const { return tray_.tray_record(id); }
  bool click_tray_item(std::string_view tray_id, std::string_view item_id) {
    return tray_.click_tray_item(tray_id, item_id);
  }
  void fail_tray_image(std::string text) { tray_.fail_tray_image(std::move(text)); }
  void fail_tray_menu(std::string text) { tray_.fail_tray_menu(std::move(text)); }

 protected:
  void deliver(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }

 private:
  TestTray tray_;
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
};

}  // namespace zentor::testing
