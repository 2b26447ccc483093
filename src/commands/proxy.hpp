// The three system proxy commands. Each runs on the thread that receives the
// command and waits for every tool run; the services' ProxyState orders them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "commands/router.hpp"
#include "proxy/state.hpp"

namespace zentor::commands {

// SOCKS on `proxy_port`, web and secure web on `proxy_port` + 1; the new
// manager reports through `host`. Port 65535 is refused (no port above it for
// the HTTP proxy); otherwise any error text of `proxy::ProxyState::install`.
std::expected<void, std::string> set_system_proxy(host::Host& host, proxy::ProxyState& state,
                                                  proxy::macos::ToolRunner& tools, std::uint16_t proxy_port);

// "No active proxy manager to clear" when none is held; a failing clear is only
// logged and the command still succeeds.
std::expected<void, std::string> clear_system_proxy(proxy::ProxyState& state);

// True when the web or the SOCKS proxy of the primary service is on.
bool check_proxy_conflict(proxy::macos::ToolRunner& tools);

// Router handlers (main thread): set_system_proxy {proxyPort}, clear_system_proxy,
// check_proxy_conflict.
Reply set_system_proxy_command(const Call& call);
Reply clear_system_proxy_command(const Call& call);
Reply check_proxy_conflict_command(const Call& call);

}  // namespace zentor::commands
