/*
 * Switches the system proxy on and off and tells whether one is already set. The command handlers
 * read arguments and pick the tool runner, then call the plain functions above them. Setting
 * builds a manager and hands it to the shared ProxyState, and clearing makes that same state
 * release what it holds.
 */
#include "commands/proxy.hpp"

#include "proxy/macos.hpp"

namespace zentor::commands {

std::expected<void, std::string> set_system_proxy(host::Host& host, proxy::ProxyState& state,
                                                  proxy::macos::ToolRunner& tools, std::uint16_t proxy_port) {
  if (proxy_port == 65535) {
    return std::unexpected(std::string("Proxy port 65535 leaves no port for the HTTP proxy; choose a lower port"));
  }
  // The sum is an int narrowed back to 16 bits, so the check above must come first: 65535 + 1
  // would wrap to 0. Port 7890 gives 7891 here.
  auto http_port = static_cast<std::uint16_t>(proxy_port + 1);
  return state.install(std::make_unique<proxy::ProxyManager>(host, tools, proxy_port, http_port));
}

std::expected<void, std::string> clear_system_proxy(proxy::ProxyState& state) {
  if (!state.release_held()) return std::unexpected(std::string("No active proxy manager to clear"));
  return {};
}

bool check_proxy_conflict(proxy::macos::ToolRunner& tools) {
  return proxy::macos::get_current_proxy(tools).has_value();
}

Reply set_system_proxy_command(const Call& call) {
  auto port = arg_u16(call, "proxyPort");
  if (!port) return std::unexpected(port.error());
  auto& tools = proxy::macos::runner(call.services.seams.tools);
  if (auto r = set_system_proxy(call.app, call.services.proxy, tools, *port); !r) return std::unexpected(r.error());
  return nullptr;
}

Reply clear_system_proxy_command(const Call& call) {
  if (auto r = clear_system_proxy(call.services.proxy); !r) return std::unexpected(r.error());
  return nullptr;
}

Reply check_proxy_conflict_command(const Call& call) {
  return check_proxy_conflict(proxy::macos::runner(call.services.seams.tools));
}

}  // namespace zentor::commands
