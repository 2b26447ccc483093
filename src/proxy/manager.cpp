/*
 * Points the system proxy at this machine and keeps a JSON record on disk so that a later start
 * can undo it. set_system_proxy reads the old settings, writes the record and then changes the
 * system; the destructor switches the proxies off and then removes the record. repair_left_proxy,
 * given a record whose process is gone, does the same from the file alone. A readable record must
 * outlive the setting it describes, so it is removed last.
 */
#include "proxy/manager.hpp"

#include <unistd.h>

#include <filesystem>

#include "config/storage.hpp"
#include "utils/log.hpp"

namespace zentor::proxy {
namespace {
constexpr std::string_view kTarget = "zentor_lib::proxy";
constexpr const char* kLoopback = "127.0.0.1";

struct ProxyRecord {
  std::string service;
  std::uint16_t http_port = 0;
  std::uint16_t socks_port = 0;
  std::uint32_t pid = 0;
};

std::optional<std::filesystem::path> record_path(const host::Host& host) {
  auto dir = host.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kProxyRecordFileName;
}

// A missing key or a value of the wrong type throws inside the try block and gives none, just as a
// file that is not a JSON object does. An empty service is refused because the tool needs a name
// to act on.
std::optional<ProxyRecord> read_record(const std::filesystem::path& path) {
  auto doc = config::read_json<json::Json>(path);
  if (!doc || !doc->is_object()) return std::nullopt;
  try {
    ProxyRecord r;
    r.service = doc->at("service").get<std::string>();
    r.http_port = doc->at("http_port").get<std::uint16_t>();
    r.socks_port = doc->at("socks_port").get<std::uint16_t>();
    r.pid = doc->at("pid").get<std::uint32_t>();
    if (r.service.empty()) return std::nullopt;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void remove_record(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Whether every proxy of the service that is on points at 127.0.0.1 with the
// recorded port, and at least one is on.
bool still_points_at(macos::ToolRunner& tools, const ProxyRecord& r) {
  // Kinds that are off are skipped, so a run that died after switching on only the web proxy still
  // matches. Ports are compared as text, since the tool's output is not parsed: 1080 must read
  // exactly "1080".
  const std::pair<std::string_view, std::uint16_t> kinds[] = {
      {"webproxy", r.http_port}, {"securewebproxy", r.http_port}, {"socksfirewallproxy", r.socks_port}};
  bool any_on = false;
  for (const auto& [kind, port] : kinds) {
    if (!macos::is_proxy_enabled(tools, r.service, fmt::format("get{}", kind))) continue;
    any_on = true;
    auto settings = macos::read_proxy_settings(tools, r.service, fmt::format("get{}", kind));
    if (!settings || settings->first != kLoopback || settings->second != std::to_string(port)) return false;
  }
  return any_on;
}

}  // namespace

ProxyManager::ProxyManager(host::Host& host, macos::ToolRunner& tools, std::uint16_t socks_port,
                           std::uint16_t http_port)
    : host_(host), tools_(tools), socks_port_(socks_port), http_port_(http_port) {}

// The early return after a failed switch-off leaves the record in place for the next start.
ProxyManager::~ProxyManager() {
  auto cleared = clear();
  if (!cleared) {
    log::error(kTarget, "Failed to clear system proxy on drop: {}", cleared.error());
    return;
  }
  if (!recorded_) return;
  auto path = record_path(host_);
  if (!path) return;
  // The file is read again because another manager may have replaced it since. With a different
  // process id or different ports it describes someone else's setting and must stay.
  auto record = read_record(*path);
  if (record && record->pid == static_cast<std::uint32_t>(::getpid()) && record->http_port == http_port_ &&
      record->socks_port == socks_port_) {
    remove_record(*path);
  }
}

std::expected<void, std::string> ProxyManager::set_system_proxy() {
  // Read before anything is changed; afterwards the tool would report this program's own address
  // as the original.
  original_ = macos::get_current_proxy(tools_);
  // Picked once and used for both the record and the change, so the record names the very service
  // that gets altered.
  auto service = macos::get_primary_service(tools_);
  // Written before the first change, so that a program that dies half way
  // through is mended as well.
  if (auto path = record_path(host_)) {
    json::Json record{{"service", service},
                      {"http_port", http_port_},
                      {"socks_port", socks_port_},
                      {"pid", static_cast<std::uint32_t>(::getpid())}};
    // A failed write is only logged and the proxy is still applied; a later start then has no
    // record of this run to work from.
    if (auto saved = config::write_json(*path, record); saved) {
      recorded_ = true;
    } else {
      log::warn(kTarget, "Could not keep the system proxy record: {}", saved.error());
    }
  }
  auto applied = macos::set_proxy_on(tools_, service, kLoopback, http_port_, socks_port_);
  if (!applied) {
    emit_system_proxy_error(host_);
    return applied;
  }
  return {};
}

std::expected<void, std::string> ProxyManager::clear() {
  auto cleared = macos::clear_proxy(tools_);
  if (cleared) original_.reset();
  return cleared;
}

void emit_system_proxy_error(host::Host& host) { host.emit("system-proxy-error", nullptr); }

void repair_left_proxy(host::Host& host, macos::ToolRunner& tools, const std::function<bool(std::uint32_t pid)>& live) {
  auto path = record_path(host);
  std::error_code ec;
  if (!path || !std::filesystem::exists(*path, ec)) return;
  auto record = read_record(*path);
  if (!record) {
    log::warn(kTarget, "Removing an unreadable system proxy record");
    remove_record(*path);
    return;
  }
  // A live process still owns its proxy and will remove its own record, so neither is touched.
  if (live(record->pid)) return;
  if (still_points_at(tools, *record)) {
    log::warn(kTarget, "Switching off the system proxy of {} left on by an earlier run (ports {} and {})",
              record->service, record->http_port, record->socks_port);
    // Uses the recorded service, not the current primary one, which may have changed since the
    // earlier run.
    if (auto cleared = macos::clear_proxy_on(tools, record->service); !cleared) {
      log::warn(kTarget, "Could not switch off the system proxy left by an earlier run: {}", cleared.error());
      return;
    }
  }
  remove_record(*path);
}

}  // namespace zentor::proxy
