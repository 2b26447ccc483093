/*
 * Collects a snapshot of the connection, the engine process, the local ports and proxies, the
 * engine's files and the system proxy settings, and saves it as a JSON file. Gathering goes on
 * past a missing piece, leaving a null, a default or an explaining text in its place; writing, by
 * contrast, stops at the first failure and returns its text. The engine configuration and the
 * proxy variables are masked while they are read, before they enter the report, so the serializing
 * code copies its fields as they are.
 */
#include "diagnostics/report.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include "build_constants.hpp"
#include "config/app_config.hpp"
#include "config/storage.hpp"
#include "proxy/macos.hpp"
#include "utils/clock.hpp"
#include "utils/process.hpp"
#include "utils/time.hpp"
#include "utils/utf8.hpp"

namespace zentor::diagnostics {
namespace {

constexpr std::string_view kReportTypeName = "zentor_lib::commands::diagnostics::DiagnosticsReport";

// An absent value becomes null, so the key stays in the report.
json::Ordered opt(const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(); }

json::Ordered to_json(const ActiveServerInfo& s) {
  json::Ordered out = json::Ordered::object();
  out["name"] = s.name;
  out["address"] = s.address;
  out["port"] = s.port;
  out["protocol"] = s.protocol;
  out["tls"] = s.tls ? json::Ordered(*s.tls) : json::Ordered();
  out["transport_type"] = opt(s.transport_type);
  out["flow"] = opt(s.flow);
  return out;
}

json::Ordered to_json(const SidecarStatusInfo& s) {
  json::Ordered out = json::Ordered::object();
  out["status"] = s.status;
  out["pid"] = s.pid ? json::Ordered(*s.pid) : json::Ordered();
  out["process_alive"] = s.process_alive;
  return out;
}

ActiveServerInfo active_server_info(const server::Server& s) {
  return ActiveServerInfo{s.name, s.address, s.port, s.protocol, s.tls, s.transport_type, s.flow};
}

// Whether the process exists and may be signalled, asked of the system tool.
bool process_alive(std::uint32_t pid, process::Runner& runner) {
  // Signal 0 delivers nothing and only checks the target. A kill command that cannot be run counts
  // as not alive, just like one that exits with an error.
  auto ran = runner.output(process::Command{"kill", {"-0", std::to_string(pid)}, {}});
  return ran && ran->success();
}

// The whole file as text when it can be read and is UTF-8.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(process::os_error_text(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(process::os_error_text(errno));
  // Text that is not UTF-8 is refused as a whole, because it is meant for JSON strings, which must
  // be UTF-8.
  if (auto valid = utf8::check(text); !valid) return std::unexpected(valid.error());
  return text;
}

std::string file_time(std::chrono::system_clock::time_point when) {
  // Uses UTC and fixed-width fields, so file names sort in time order whatever the local time zone
  // is. The text takes 15 characters plus the terminator, which fits the buffer.
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

}  // namespace

json::Ordered to_json(const DiagnosticsReport& r) {
  json::Ordered out = json::Ordered::object();
  out["timestamp"] = r.timestamp;
  out["platform"] = r.platform;
  out["connection_state"] = r.connection_state;
  out["active_server"] = r.active_server ? to_json(*r.active_server) : json::Ordered();
  out["sidecar_status"] = to_json(r.sidecar_status);
  json::Ordered checks = json::Ordered::array();
  for (const auto& c : r.port_checks) checks.push_back(to_json(c));
  out["port_checks"] = std::move(checks);
  out["clash_api_response"] = opt(r.clash_api_response);
  out["socks_proxy_test"] = r.socks_proxy_test;
  out["http_proxy_test"] = r.http_proxy_test;
  out["socks_real_test"] = r.socks_real_test;
  out["http_real_test"] = r.http_real_test;
  out["singbox_config"] = opt(r.singbox_config);
  out["singbox_output"] = r.singbox_output;
  out["system_proxy"] = r.system_proxy;
  out["errors"] = r.errors;
  return out;
}

std::string connection_state_text(const core::ConnectionState& state) {
  if (state.kind() == core::ConnectionState::Kind::Error) return fmt::format("Error: {}", state.message());
  return std::string(state.event_word());
}

// Compares the lowercased key with the fixed list first and then by its ending, so TLS_Key or
// obfs_password are caught without being listed. Only whole names and endings count: author is not
// taken for auth. public_key is the one exception to the _key ending.
bool names_a_secret(std::string_view key) {
  std::string lower(key);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 11> kSecretKeys = {"password", "passwd",         "secret",      "uuid",
                                                                   "psk",      "pre_shared_key", "private_key", "auth",
                                                                   "auth_str", "token",          "short_id"};
  if (std::ranges::find(kSecretKeys, lower) != kSecretKeys.end()) return true;
  if (lower.ends_with("_password") || lower.ends_with("_secret")) return true;
  return lower.ends_with("_key") && lower != "public_key";
}

// Walks the tree depth first and keeps its shape. The value under a secret key is replaced whole,
// even if it is an object or an array, so a list under "token" becomes one mask string. Other
// values are descended into, and plain ones come back unchanged. Subtrees are moved down and back,
// which avoids copying them at each level.
json::Ordered mask_credentials(json::Ordered document) {
  if (document.is_object()) {
    for (auto it = document.begin(); it != document.end(); ++it) {
      const std::string& key = it.key();
      if (names_a_secret(key)) {
        it.value() = std::string(kMask);
      } else {
        it.value() = mask_credentials(std::move(it.value()));
      }
    }
  } else if (document.is_array()) {
    for (auto& item : document) item = mask_credentials(std::move(item));
  }
  return document;
}

std::string mask_userinfo(std::string_view value) {
  std::size_t scheme = value.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t end = value.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = value.size();
  // The last @ counts, so that one inside the password is hidden too: cutting a:b@c@host at the
  // first would leave c visible.
  std::size_t at = value.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  return fmt::format("{}{}{}", value.substr(0, start), kMask, value.substr(start + at));
}

// Splits the text into views first and copies only the lines that are kept. A final newline adds
// no empty line: "a\nb\n" gives a and b. A carriage return is removed only directly before a
// newline, so one at the very end of an unfinished line stays.
std::vector<std::string> tail_lines(std::string_view text, std::size_t keep) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  // Sizes are unsigned, so the comparison must come before the subtraction: 2 lines with keep 5
  // would wrap around to a huge index. With 5 lines and keep 2 the copy starts at index 3.
  std::size_t from = lines.size() > keep ? lines.size() - keep : 0;
  return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
}

std::string system_proxy_summary(proxy::macos::ToolRunner& tools) {
  std::string out;
  if (auto current = proxy::macos::get_current_proxy(tools)) {
    out += fmt::format("Proxy mode: {}\n", current->mode);
    if (current->http_host) {
      out += fmt::format("HTTP proxy: {}:{}\n", *current->http_host, current->http_port.value_or("?"));
    }
    if (current->socks_host) {
      out += fmt::format("SOCKS proxy: {}:{}\n", *current->socks_host, current->socks_port.value_or("?"));
    }
  } else {
    out += "No system proxy configured\n";
  }
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) {
    const char* value = std::getenv(name);
    // A value that is not valid UTF-8 is left out, since this text becomes a JSON string. The
    // others pass through mask_userinfo because a proxy URL may carry a login.
    if (value == nullptr || !utf8::is_valid(value)) continue;
    out += fmt::format("env {}={}\n", name, mask_userinfo(value));
  }
  return out;
}

std::optional<std::string> read_engine_config(const std::filesystem::path& data_dir) {
  auto text = read_text(data_dir / kEngineConfigFile);
  if (!text) return std::nullopt;
  // Parsing without exceptions gives a discarded value for a broken file, and the report then
  // shows null as it does for a missing one. Masking needs the parsed tree, so text that does not
  // parse is never passed on raw.
  auto doc = json::Ordered::parse(*text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return json::pretty(mask_credentials(std::move(doc)));
}

std::vector<std::string> read_engine_output(const std::filesystem::path& data_dir) {
  auto path = data_dir / kEngineOutputFile;
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // An error while asking for the status is treated like a missing file. A file that exists but
  // cannot be opened or is not UTF-8 gets the message with the reason below.
  if (ec || !std::filesystem::exists(path, ec)) return {"No sing-box.log file found"};
  auto text = read_text(path);
  if (!text) return {fmt::format("Cannot read sing-box.log: {}", text.error())};
  return tail_lines(*text, kEngineOutputLines);
}

DiagnosticsReport gather_report(const host::Host& app, const core::ConnectionManager* connection,
                                const core::SidecarManager* sidecar, const core::EchoService& echo,
                                proxy::macos::ToolRunner& tools, process::Runner& runner) {
  DiagnosticsReport r;
  r.timestamp = time::now_rfc3339();
  r.platform = fmt::format("{} {}", build::kOs, build::kArch);

  // Without a connection manager the text is that of a default-constructed state, so the field is
  // filled in either case.
  r.connection_state = connection_state_text(connection ? connection->get_state() : core::ConnectionState());
  if (connection) {
    if (auto active = connection->get_active_server()) r.active_server = active_server_info(*active);
  }
  if (sidecar) {
    r.sidecar_status.status = sidecar->status().text();
    r.sidecar_status.pid = sidecar->pid();
  } else {
    r.sidecar_status.status = core::SidecarStatus{}.text();
  }
  // Only a known pid can be checked; without one the flag keeps its initial value.
  if (r.sidecar_status.pid) r.sidecar_status.process_alive = process_alive(*r.sidecar_status.pid, runner);

  // The ports configured in the settings, not those the last connect took.
  std::uint16_t socks_port = kFallbackProxyPort;
  // Settings that cannot be loaded leave the fallback port in place. The HTTP proxy is looked for
  // one port above the SOCKS port.
  if (auto settings = config::get_config(app)) socks_port = settings->proxy_port;
  auto http_port = static_cast<std::uint16_t>(socks_port + 1);

  // The probes block and run one after another, so their time-outs add up: the three port checks
  // alone may wait 3 times 2 seconds.
  r.port_checks.push_back(check_port(socks_port, "SOCKS5 proxy"));
  r.port_checks.push_back(check_port(http_port, "HTTP proxy"));
  r.port_checks.push_back(check_port(kFixedControlPort, "sing-box clash-api"));
  r.clash_api_response = probe_control_api();
  r.socks_proxy_test = test_socks_proxy(socks_port);
  r.http_proxy_test = test_http_proxy(http_port, echo);
  r.socks_real_test = socks_real_test(socks_port, echo);
  r.http_real_test = http_real_test(http_port, echo);

  auto data_dir = app.app_data_dir();
  if (data_dir) {
    r.singbox_config = read_engine_config(*data_dir);
    r.singbox_output = read_engine_output(*data_dir);
  } else {
    // Without the folder both engine fields stay at their initial values, and this entry tells the
    // reader why.
    r.errors.push_back("Cannot resolve app data dir");
  }
  r.system_proxy = system_proxy_summary(tools);
  return r;
}

std::expected<std::filesystem::path, std::string> write_report(const host::Host& app, const DiagnosticsReport& report) {
  std::string text;
  // Anything thrown while the JSON is built is turned into an error text, as callers expect
  // failures in the returned value. This happens before any folder is touched.
  try {
    text = json::pretty(to_json(report));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize report: {}", e.what()));
  }
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(fmt::format("Cannot resolve app data dir: {}", data_dir.error()));

  // The reports describe the user's servers and network: private like the
  // rest of the data folder.
  auto folder = *data_dir / kReportFolder;
  std::error_code ec;
  // Must be asked before create_directories, which also makes missing parents. Only a data folder
  // that did not exist before gets its mode set below; an existing one keeps the mode it has.
  bool had_data_dir = std::filesystem::is_directory(*data_dir, ec);
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(fmt::format("Failed to create diagnostics dir: {}", process::os_error_text(ec.value())));
  }
  if (!had_data_dir) ::chmod(data_dir->c_str(), 0700);
  // create_directories leaves the mode to the umask and does not change a folder that already
  // exists, so the mode is set on each call. If that fails, no report is written.
  if (::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("Failed to create diagnostics dir: {}", process::os_error_text(errno)));
  }

  auto path = folder / fmt::format("diagnostics_{}.json", file_time(clock().wall_now()));
  auto saved = config::detail::save_text(path, text, kReportTypeName, [](std::string_view) { return true; });
  if (!saved) return std::unexpected(fmt::format("Failed to write diagnostics file: {}", saved.error()));
  return path;
}

}  // namespace zentor::diagnostics
