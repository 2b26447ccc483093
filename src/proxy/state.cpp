/*
 * Keeps one owned ProxyManager behind a mutex, so installing, releasing, closing and reading the
 * ports exclude one another. Destroying the manager is what switches its proxies off, which is why
 * each path that empties the slot does so inside the lock.
 */
#include "proxy/state.hpp"

namespace zentor::proxy {

std::expected<void, std::string> ProxyState::install(std::unique_ptr<ProxyManager> manager) {
  std::lock_guard lock(mutex_);
  // close() sets this flag under the same lock, so a racing install either finishes first and is
  // released by close(), or is refused here.
  if (closed_) return std::unexpected(std::string(kProxyQuittingText));
  manager_.reset();  // the old proxies go off before anything new is applied
  // The manager is dereferenced unchecked, so callers must pass a non-null one.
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

}  // namespace zentor::proxy
