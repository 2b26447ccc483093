// The system proxy tool calls: every read and change of the system's web,
// secure-web and SOCKS proxies runs `networksetup` with a fixed argument list
// (never through a shell) and waits for it to end; none has a time-out.
//
// Every function picks the network service afresh (nothing is cached), so a
// service list that changes between a set and a clear is followed.
// All functions may be called from any thread; they block the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentor::proxy {

// The manual proxy settings found on the service just before the program
// applied its own. Held in memory only; nothing ever applies them again.
struct OriginalProxySettings {
  std::string mode = "manual";
  std::optional<std::string> http_host;
  std::optional<std::string> http_port;  // the text the tool printed, not parsed
  std::optional<std::string> socks_host;
  std::optional<std::string> socks_port;

  bool operator==(const OriginalProxySettings&) const = default;
};

}  // namespace zentor::proxy

namespace zentor::proxy::macos {

// What one run of the tool left behind.
struct ToolOutput {
  bool success = false;  // ended by itself with exit status 0
  std::string out;       // standard output, raw bytes
  std::string err;       // standard error, raw bytes
};

// The seam through which `networksetup` runs. The real runner looks for the
// tool beside the program's own executable first, then on PATH.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs `networksetup` with exactly these arguments to its end. Fails with the
  // system's error text only when the tool cannot be started.
  virtual std::expected<ToolOutput, std::string> run(const std::vector<std::string>& args) = 0;
};

// The runner given (a test's fake), or the real one for null.
ToolRunner& runner(ToolRunner* given);

// Every function below runs the tool through the runner it is handed.

// Runs the tool with the flag then the further arguments. Errors:
// "Failed to run networksetup: {}" (cannot start) and "networksetup {} failed: {}"
// (flag, trimmed standard error) for any other outcome than exit status 0.
std::expected<void, std::string> run_networksetup(ToolRunner& tools, std::string_view flag,
                                                  const std::vector<std::string>& args);

// The one service every read and change uses: "Wi-Fi" when the tool lists it
// enabled, else the first enabled service listed, else "Wi-Fi". Never fails.
std::string get_primary_service(ToolRunner& tools);

// The parsing halves of the functions below, on the tool's standard output.
std::string primary_service_from_listing(std::string_view listing);
std::optional<std::pair<std::string, std::string>> proxy_pair_from_output(std::string_view output);
bool enabled_from_output(std::string_view output);

// Whether the manual proxy of that kind ("getwebproxy" or "getsocksfirewallproxy")
// is switched on for the service: its "Enabled:" line reads "Yes". A tool that
// cannot be started counts as no.
bool is_proxy_enabled(ToolRunner& tools, const std::string& service, std::string_view kind);

// (host, port) from the "Server:" and "Port:" lines when both were seen and the
// host is not empty; none otherwise, also when the tool cannot be started.
std::optional<std::pair<std::string, std::string>> read_proxy_settings(ToolRunner& tools, const std::string& service,
                                                                       std::string_view kind);

// The manual web and SOCKS settings of the primary service, when either is on.
// The secure-web proxy is not read. Never fails.
std::optional<OriginalProxySettings> get_current_proxy(ToolRunner& tools);

// Points web, secure web (HTTP port) and SOCKS (SOCKS port) at the host and
// switches the three on: six runs, stopping at the first failure, which is the
// result. Nothing already applied is undone here.
std::expected<void, std::string> set_proxy(ToolRunner& tools, const std::string& host, std::uint16_t http_port,
                                           std::uint16_t socks_port);
// The same on a service already picked.
std::expected<void, std::string> set_proxy_on(ToolRunner& tools, const std::string& service, const std::string& host,
                                              std::uint16_t http_port, std::uint16_t socks_port);

// Switches the three proxies off (server and port entries stay), stopping at
// the first failure.
std::expected<void, std::string> clear_proxy(ToolRunner& tools);
// The same on a given service.
std::expected<void, std::string> clear_proxy_on(ToolRunner& tools, const std::string& service);

}  // namespace zentor::proxy::macos
