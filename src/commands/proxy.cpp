#include "commands/proxy.hpp"

#include "proxy/macos.hpp"

namespace zentor::commands {

std::expected<void, std::string> ProxyState::install(std::unique_ptr<proxy::ProxyManager> manager) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(std::string(kProxyQuittingText));
  manager_.reset();  // the old proxies go off before anything new is applied
  if (auto applied = manager->set_system_proxy(); !applied) {
    manager.reset();  // switches off whatever part of the new setting was applied
    return applied;
  }
  manager_ = std::move(manager);
  return {};
}

bool ProxyState::release_held() {
  std::lock_guard lock(mutex_);
  if (!manager_) return false;
  manager_.reset();
  return true;
}

bool ProxyState::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (!manager_) return false;
  manager_.reset();
  return true;
}

std::optional<std::expected<void, std::string>> ProxyState::clear_and_release_held() {
  std::lock_guard lock(mutex_);
  if (!manager_) return std::nullopt;
  auto taken = std::move(manager_);
  auto cleared = taken->clear();
  taken.reset();
  return cleared;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> ProxyState::held_ports() const {
  std::lock_guard lock(mutex_);
  if (!manager_) return std::nullopt;
  return std::pair{manager_->socks_port(), manager_->http_port()};
}

std::expected<void, std::string> set_system_proxy(host::Host& host, ProxyState& state, std::uint16_t proxy_port) {
  if (proxy_port == 65535) {
    return std::unexpected(std::string("Proxy port 65535 leaves no port for the HTTP proxy; choose a lower port"));
  }
  auto http_port = static_cast<std::uint16_t>(proxy_port + 1);
  return state.install(std::make_unique<proxy::ProxyManager>(host, proxy_port, http_port));
}

std::expected<void, std::string> clear_system_proxy(ProxyState& state) {
  if (!state.release_held()) return std::unexpected(std::string("No active proxy manager to clear"));
  return {};
}

bool check_proxy_conflict() { return proxy::macos::get_current_proxy().has_value(); }

Reply set_system_proxy_command(const json::Ordered& args, shell::AppHandle& app) {
  auto port = arg_u16(args, "set_system_proxy", "proxyPort");
  if (!port) return std::unexpected(port.error());
  auto state = arg_state<ProxyState>(app, "set_system_proxy", "proxyState");
  if (!state) return std::unexpected(state.error());
  if (auto r = set_system_proxy(app, **state, *port); !r) return std::unexpected(r.error());
  return nullptr;
}

Reply clear_system_proxy_command(const json::Ordered&, shell::AppHandle& app) {
  auto state = arg_state<ProxyState>(app, "clear_system_proxy", "proxyState");
  if (!state) return std::unexpected(state.error());
  if (auto r = clear_system_proxy(**state); !r) return std::unexpected(r.error());
  return nullptr;
}

Reply check_proxy_conflict_command(const json::Ordered&, shell::AppHandle&) { return check_proxy_conflict(); }

}  // namespace zentor::commands
