// The host: what the domain layers need of the program that runs them.
//
// Both shells (the desktop window and zentor-headless), the tests and the
// benchmarks provide one. It carries: events to the front end, native
// listeners of those events, the data and resource folders, and posting work
// to the main thread. Every member may be called from any thread. The managers
// and the seams are not here: they are the services (core/services.hpp),
// passed to whoever needs them. Nor are the tray, the window and the end of
// the event loop: they belong to the shell's application handle
// (shell/app_handle.hpp), which is a host.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zentor::host {

class Host {
 public:
  using Listener = std::function<void(const std::string& payload_json)>;

  virtual ~Host() = default;

  // Sends the event to the front end and to every native listener of that name
  // (listeners receive the payload serialised as JSON text, as the window shell
  // delivers it). Delivery failures are swallowed; emitting never fails.
  void emit(std::string_view event, const nlohmann::json& payload);

  // Registers a native listener; it stays for the life of the host.
  void listen(std::string event, Listener listener);

  // The per-user data folder (not created here).
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const;
  // The folder of shipped resources (beside the executable).
  virtual std::filesystem::path resource_dir() const;

  // Runs the function on the main thread, after the current main-thread work.
  virtual void post_main(std::function<void()> fn) = 0;

 protected:
  // Delivers one event to the front end; the payload is already JSON.
  virtual void deliver(std::string_view event, const nlohmann::json& payload) = 0;

 private:
  std::mutex listeners_mutex_;
  std::multimap<std::string, std::shared_ptr<Listener>, std::less<>> listeners_;
};

}  // namespace zentor::host
