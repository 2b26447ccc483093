#include "proxy/manager.hpp"

#include "utils/log.hpp"

namespace zentor::proxy {
namespace {
constexpr std::string_view kTarget = "zentor_lib::proxy";
constexpr const char* kLoopback = "127.0.0.1";
}  // namespace

ProxyManager::ProxyManager(host::Host& host, std::uint16_t socks_port, std::uint16_t http_port)
    : host_(host), socks_port_(socks_port), http_port_(http_port) {}

ProxyManager::~ProxyManager() {
  if (auto r = clear(); !r) log::error(kTarget, "Failed to clear system proxy on drop: {}", r.error());
}

std::expected<void, std::string> ProxyManager::set_system_proxy() {
  original_ = macos::get_current_proxy();
  auto applied = macos::set_proxy(kLoopback, http_port_, socks_port_);
  if (!applied) {
    emit_system_proxy_error(host_);
    return applied;
  }
  return {};
}

std::expected<void, std::string> ProxyManager::clear() {
  auto cleared = macos::clear_proxy();
  if (cleared) original_.reset();
  return cleared;
}

void emit_system_proxy_error(host::Host& host) { host.emit("system-proxy-error", nullptr); }

}  // namespace zentor::proxy
