// The owner of the system proxy setting while connected.
//
// A `ProxyManager` stands for one applied (or about to be applied) setting of
// the primary network service. It has exactly one owner at a time and is never
// copied or moved: hold it by unique_ptr. Destroying it ("releasing" it) always
// switches the three proxies off, whether or not its settings were applied and
// whether or not it was cleared before; a failure there is only logged.
//
// While a manager's setting may be on, the data folder holds a record of it
// (kProxyRecordFileName: the service, the two ports and this process's id;
// mode 0600, written atomically), so that a program that died without its
// release can be mended by the next start (repair_left_proxy). The release
// removes the record once the proxies are off, if the record is still this
// manager's; a failed switch-off keeps it for the next start.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.hpp"
#include "proxy/macos.hpp"

namespace zentor::proxy {

class ProxyManager {
 public:
  // No tool runs here. Failures are reported through the host; `networksetup`
  // runs through `tools`. Both must outlive the manager.
  ProxyManager(host::Host& host, macos::ToolRunner& tools, std::uint16_t socks_port, std::uint16_t http_port);
  ~ProxyManager();
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  // Records the current settings in `original`, then points web and secure web
  // at 127.0.0.1:http_port and SOCKS at 127.0.0.1:socks_port. On failure emits
  // "system-proxy-error" and returns the first failing step's text.
  std::expected<void, std::string> set_system_proxy();

  // Switches the three proxies off; on success forgets `original`.
  std::expected<void, std::string> clear();

  std::uint16_t socks_port() const { return socks_port_; }
  std::uint16_t http_port() const { return http_port_; }
  const std::optional<OriginalProxySettings>& original() const { return original_; }

 private:
  host::Host& host_;
  macos::ToolRunner& tools_;
  std::optional<OriginalProxySettings> original_;
  std::uint16_t socks_port_;
  std::uint16_t http_port_;
  bool recorded_ = false;
};

// Emits "system-proxy-error" (payload null) through the host.
void emit_system_proxy_error(host::Host& host);

inline constexpr std::string_view kProxyRecordFileName = "system-proxy.json";

// The start-up repair of a system proxy left on by a program that died. When
// the record is there and its process is not `live` (a live program of this
// folder, which still holds its proxy): if every proxy of the recorded service
// that is on still points at 127.0.0.1 with the recorded ports, the three are
// switched off on that service (a switch-off that fails is logged at WARN and
// the record kept for the next start); a proxy the user changed since is left
// alone. Then the record goes. An unreadable record is removed. The tool runs
// through `tools`.
void repair_left_proxy(host::Host& host, macos::ToolRunner& tools, const std::function<bool(std::uint32_t pid)>& live);

}  // namespace zentor::proxy
