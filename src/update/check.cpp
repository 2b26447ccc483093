/*
 * Fetches the site's manifest and compares its version with that of this build. check_for_updates
 * runs the chain: choose_proxy picks the route, http::perform fetches, manifest_version extracts
 * the text and is_newer compares the numbers. An UpdateInfo comes out only for a greater version,
 * and a failure at any of the later stages ends the check with its text.
 */
#include "update/check.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "build_constants.hpp"
#include "proxy/macos.hpp"
#include "server/url_test.hpp"
#include "utils/http.hpp"

namespace zentor::update {
namespace {

// A variable that is set but empty counts as unset, so it does not stop the search for a system
// proxy.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

// The environment's proxy when it names one for this scheme (the client reads
// it itself), else the system's web or secure-web proxy when that is on.
http::Proxy choose_proxy(std::string_view url, proxy::macos::ToolRunner& tools) {
  bool https = url.starts_with("https:");
  // Upper-case HTTP_PROXY is not consulted: set alone, it leaves from_env false for a plain HTTP
  // address.
  bool from_env = https ? env_set("https_proxy") || env_set("HTTPS_PROXY") : env_set("http_proxy");
  if (from_env || env_set("all_proxy") || env_set("ALL_PROXY")) return http::Proxy::environment();
  auto service = proxy::macos::get_primary_service(tools);
  std::string_view kind = https ? "getsecurewebproxy" : "getwebproxy";
  // A system proxy that is off or cannot be read is no error; the choice falls back to the
  // environment.
  if (!proxy::macos::is_proxy_enabled(tools, service, kind)) return http::Proxy::environment();
  auto settings = proxy::macos::read_proxy_settings(tools, service, kind);
  if (!settings) return http::Proxy::environment();
  const auto& [host, port] = *settings;
  bool bare_v6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return http::Proxy::from_url(bare_v6 ? fmt::format("http://[{}]:{}", host, port)
                                       : fmt::format("http://{}:{}", host, port));
}

// One component of a version: ASCII digits after at most one "+", within 32 bits.
std::optional<std::uint32_t> version_component(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value never exceeds 32 bits before the next multiplication and
    // the 64-bit sum cannot overflow. "4294967295" passes; "4294967296" is refused at its last
    // digit.
    if (value > 0xFFFF'FFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string site(const Site& given) { return given.value_or(kDefaultSite); }
// The path is simply appended, so a given base address should not end in a slash.
std::string manifest_url(const Site& given) { return site(given) + kManifestPath; }
std::string download_url(const Site& given) { return site(given) + kDownloadPath; }
std::string current_version() { return build::kVersion; }

json::Ordered to_json(const UpdateInfo& info) {
  json::Ordered out = json::Ordered::object();
  out["current_version"] = info.current_version;
  out["latest_version"] = info.latest_version;
  out["download_url"] = info.download_url;
  return out;
}

std::expected<std::vector<std::uint32_t>, std::string> parse_version(std::string_view text) {
  std::string_view rest = text;
  while (rest.starts_with('v')) rest.remove_prefix(1);
  std::vector<std::uint32_t> parts;
  for (;;) {
    std::size_t dot = rest.find('.');
    // For the last component dot is npos and substr takes all that is left. A dropped component
    // leaves no gap: "v1.x.3" gives {1, 3}.
    if (auto n = version_component(rest.substr(0, dot))) parts.push_back(*n);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.empty()) return std::unexpected(fmt::format("Invalid version: {}", text));
  return parts;
}

std::expected<bool, std::string> is_newer(std::string_view candidate, std::string_view reference) {
  auto a = parse_version(candidate);
  if (!a) return std::unexpected(a.error());
  auto b = parse_version(reference);
  if (!b) return std::unexpected(b.error());
  // The first differing place decides, by number and not by text: "0.10.0" is newer than "0.9.5"
  // because 10 > 9. "1.2" against "1.2.0" runs to the end as equal and gives false.
  for (std::size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
    std::uint32_t x = i < a->size() ? (*a)[i] : 0;
    std::uint32_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::expected<std::string, std::string> manifest_version(std::string_view body) {
  auto version = json::read_record<std::string>(body, [](const json::Ordered& doc) {
    const auto& object = json::as_object(doc, "RemoteVersionInfo");
    auto it = object.find("version");
    // missing_field has to leave by an exception, because the next line dereferences the iterator.
    if (it == object.end()) json::missing_field("version");
    return json::as_string(*it);
  });
  if (!version) return std::unexpected(fmt::format("Failed to parse version.json: {}", version.error()));
  return version;
}

std::expected<std::optional<UpdateInfo>, std::string> check_for_updates(const Site& site,
                                                                        proxy::macos::ToolRunner& tools) {
  const std::string url = manifest_url(site);
  http::Request request;
  request.url = url;
  request.proxy = choose_proxy(url, tools);
  request.redirects = http::follow_up_to(10);
  request.timeout = kTimeout;
  request.max_body_bytes = kMaxManifestBytes;
  request.on_head = [](const http::ResponseHead& head) -> std::expected<void, std::string> {
    if (head.status < 200 || head.status > 299)
      return std::unexpected(fmt::format("HTTP {}", server::url_test::status_text(head.status)));
    return {};
  };
  auto response = http::perform(request);
  if (!response) {
    const auto& e = response.error();
    // Each case must return: falling out of the switch would reach response->body without a
    // response.
    switch (e.kind) {
      case http::Error::Kind::Setup: return std::unexpected(fmt::format("HTTP client error: {}", e.message));
      case http::Error::Kind::Request: return std::unexpected(fmt::format("Failed to fetch {}: {}", url, e.message));
      // Passed on without a prefix, as on_head has already worded it as "HTTP {status}".
      case http::Error::Kind::Rejected: return std::unexpected(e.message);
      case http::Error::Kind::DeclaredTooLarge:
      case http::Error::Kind::BodyTooLarge:
        return std::unexpected(fmt::format("Failed to parse version.json: body larger than {} bytes", e.cap));
      case http::Error::Kind::BodyRead:
        return std::unexpected(fmt::format("Failed to parse version.json: {}", e.message));
    }
  }
  auto version = manifest_version(response->body);
  if (!version) return std::unexpected(version.error());
  auto newer = is_newer(*version, current_version());
  if (!newer) return std::unexpected(newer.error());
  // An equal or older manifest version is a success without an offer, distinct from the errors
  // above.
  if (!*newer) return std::optional<UpdateInfo>();
  return std::optional<UpdateInfo>(UpdateInfo{current_version(), *version, download_url(site)});
}

}  // namespace zentor::update
