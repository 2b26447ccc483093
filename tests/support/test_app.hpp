// An application handle for tests: records every event sent to the front end,
// runs main-thread posts at once on the caller's thread, and uses the sandbox
// HOME for its data folder.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"

namespace zentor::testing {

struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
};

class TestApp final : public shell::AppHandle {
 public:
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

 protected:
  void deliver(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
};

}  // namespace zentor::testing
