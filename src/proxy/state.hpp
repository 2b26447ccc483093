// The one system proxy setting the program holds: at most one ProxyManager.
//
// Its lock is held across a whole install (release of the old manager, reading
// of the current settings, the six set calls) and across every release, so no
// two changes of the system proxy interleave. It is the only lock taken there;
// the tool runs block the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/manager.hpp"

namespace zentor::proxy {

inline constexpr std::string_view kProxyQuittingText = "The program is quitting; the system proxy is not set";

class ProxyState {
 public:
  // The one way a new manager enters the state: releases a manager already held
  // (the three proxies go off), applies the new one's settings and keeps it.
  // When applying fails, "system-proxy-error" has been emitted, the new manager
  // is released (proxies off again), the state is left empty and the text of
  // the failing step is returned.
  std::expected<void, std::string> install(std::unique_ptr<ProxyManager> manager);

  // Takes the held manager out and releases it while the lock is held (the
  // proxies go off; a failing clear is only logged). False when none was held.
  bool release_held();

  // For the start-up clean-up and the tray's Quit: takes the held manager out,
  // clears it and releases it, all under the lock. None when nothing was held,
  // else the result of the clear.
  std::optional<std::expected<void, std::string>> clear_and_release_held();

  // For the quit: releases a held manager (the proxies go off; a failing clear
  // is only logged) and refuses every later install with kProxyQuittingText, so
  // a connect that is still under way cannot switch the proxy on again. Returns
  // whether a manager was held.
  bool close();

  // (SOCKS port, HTTP port) of the held manager, or none.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> held_ports() const;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<ProxyManager> manager_;
  bool closed_ = false;
};

}  // namespace zentor::proxy
