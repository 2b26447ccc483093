// The diagnostics report: one snapshot of everything that decides whether a
// connection works, written as one JSON file, "diagnostics_{UTC time}.json" in
// the folder "diagnostics" of the data folder.
//
// Gathering never fails: whatever goes wrong is written into the document (in
// the probe texts, as null, as the one-line engine output or in `errors`).
// Only serialising and writing can end a run.
//
// Nothing that could open the user's servers to others is written in the
// clear: every member of the engine configuration whose key names a secret
// (see names_a_secret: server credentials, the obfuscation password, the
// control API's secret, keys and tokens of any kind) and the user information of proxy addresses in the environment are
// replaced by kMask, and the active server is described without its credentials. The folder is created private (0700)
// and every report file is 0600.
//
// Runs on the caller's thread and blocks it for the probes (seconds at most;
// see probes.hpp). Reads the connection manager and the engine supervisor each
// under its own short lock before any probe; holds no lock across a probe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.hpp"
#include "core/sidecar.hpp"
#include "diagnostics/probes.hpp"
#include "host/host.hpp"
#include "utils/json.hpp"

namespace zentor::diagnostics {

inline constexpr std::string_view kMask = "[redacted]";
inline constexpr const char* kReportFolder = "diagnostics";
inline constexpr const char* kEngineConfigFile = "sing-box-config.json";
inline constexpr const char* kEngineOutputFile = "sing-box.log";
inline constexpr std::size_t kEngineOutputLines = 50;
inline constexpr std::uint16_t kFallbackProxyPort = 1080;

// The active server without any credential.
struct ActiveServerInfo {
  std::string name;
  std::string address;
  std::uint16_t port = 0;
  std::string protocol;
  std::optional<bool> tls;
  std::optional<std::string> transport_type;
  std::optional<std::string> flow;
};

struct SidecarStatusInfo {
  std::string status;  // "Running", ..., or Error("message") (SidecarStatus::text)
  std::optional<std::uint32_t> pid;
  bool process_alive = false;
};

struct DiagnosticsReport {
  std::string timestamp;
  std::string platform;
  std::string connection_state;
  std::optional<ActiveServerInfo> active_server;
  SidecarStatusInfo sidecar_status;
  std::vector<PortCheckResult> port_checks;
  std::optional<std::string> clash_api_response;
  std::string socks_proxy_test;
  std::string http_proxy_test;
  std::string socks_real_test;
  std::string http_real_test;
  std::optional<std::string> singbox_config;
  std::vector<std::string> singbox_output;
  std::string system_proxy;
  std::vector<std::string> errors;
};

// Members in the order above, absent values as null.
json::Ordered to_json(const DiagnosticsReport& report);

// "Disconnected", ..., or "Error: {message}".
std::string connection_state_text(const core::ConnectionState& state);

// True for a key that names a credential, compared without regard to case:
// password, passwd, secret, uuid, psk, pre_shared_key, private_key, auth,
// auth_str, token, short_id, and any key ending in "_password", "_secret" or
// "_key" except "public_key".
bool names_a_secret(std::string_view key);

// Every member whose key names a secret, at any depth, with its whole value
// (whatever its type) replaced by kMask; everything else kept as it stands.
json::Ordered mask_credentials(json::Ordered document);

// The value with the user information of an address ("user:pass@" before the
// host, with or without a scheme) replaced by kMask; other values unchanged.
std::string mask_userinfo(std::string_view value);

// The last `keep` lines of the text in file order: split at each line feed, a
// carriage return before it belonging to the line end, a last line without a
// line feed counting, a final line feed adding no empty line.
std::vector<std::string> tail_lines(std::string_view text, std::size_t keep);

// The system proxy lines ("No system proxy configured\n", or "Proxy mode: ...",
// "HTTP proxy: host:port", "SOCKS proxy: host:port"), then "env name=value\n"
// for each of http_proxy, https_proxy, all_proxy, no_proxy that is set.
std::string system_proxy_summary(proxy::macos::ToolRunner& tools);

// The masked, pretty-printed engine configuration of the data folder, or none
// when it cannot be read or is not JSON.
std::optional<std::string> read_engine_config(const std::filesystem::path& data_dir);
// The tail of "sing-box.log", or the one line saying why there is none.
std::vector<std::string> read_engine_output(const std::filesystem::path& data_dir);

// Gathers the whole document, probes included, the real requests going to
// that echo service and the system proxy read through that tool runner.
// Either manager may be null (no such shared state): it then reads as
// Disconnected / Stopped. `runner` asks whether the engine's process is alive.
DiagnosticsReport gather_report(const host::Host& app, const core::ConnectionManager* connection,
                                const core::SidecarManager* sidecar, const core::EchoService& echo,
                                proxy::macos::ToolRunner& tools, process::Runner& runner);

// Writes the report to a new file and returns its path: "Failed to serialize
// report: {}", "Cannot resolve app data dir: {}", "Failed to create
// diagnostics dir: {}", "Failed to write diagnostics file: {}". Two reports of
// the same second share the name; the later replaces the earlier whole.
std::expected<std::filesystem::path, std::string> write_report(const host::Host& app, const DiagnosticsReport& report);

}  // namespace zentor::diagnostics
