// The update check: asks the product's web site which release is the latest
// and offers the download page when it is newer than this build. Nothing is
// downloaded or installed; nothing is kept between calls.
//
// The request goes out the way a browser's would: through the proxy the
// environment names (http_proxy, https_proxy, all_proxy, no_proxy), else the
// system's web (or secure-web, for HTTPS) proxy when it is switched on, else
// directly. So while the program is connected in proxy mode the request
// travels through the engine.
//
// check_for_updates blocks its thread for at most kTimeout (run it on the
// runtime); it reads no shared state and takes no lock, so any number of calls
// may overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/macos.hpp"
#include "utils/json.hpp"

namespace zentor::update {

// The product's web site; the manifest and the download page live under it.
inline constexpr const char* kDefaultSite = "https://zentor.app";
inline constexpr const char* kManifestPath = "/version.json";
inline constexpr const char* kDownloadPath = "/downloads";
inline constexpr std::chrono::milliseconds kTimeout{10'000};
// A manifest is a few bytes; anything past this is not one.
inline constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

// The site in use: the base address given (a test's "http://127.0.0.1:PORT"),
// or kDefaultSite for none.
using Site = std::optional<std::string>;
std::string site(const Site& given);
std::string manifest_url(const Site& given);
std::string download_url(const Site& given);

// The version this program was built as ("0.2.0").
std::string current_version();

// The offer: JSON {"current_version", "latest_version", "download_url"}.
struct UpdateInfo {
  std::string current_version;
  std::string latest_version;  // the manifest's text as received
  std::string download_url;
  bool operator==(const UpdateInfo&) const = default;
};
json::Ordered to_json(const UpdateInfo& info);

// A version as numbers, most significant first: every leading lower-case "v"
// stripped, the rest split at each ".", each component that is one or more ASCII
// digits (one leading "+" allowed) within 32 bits kept and every other component
// dropped. "Invalid version: {text as given}" when no component is kept.
std::expected<std::vector<std::uint32_t>, std::string> parse_version(std::string_view text);

// True when the candidate is the greater version (missing places count as 0).
// The candidate is parsed first; its error is returned before the reference
// is looked at.
std::expected<bool, std::string> is_newer(std::string_view candidate, std::string_view reference);

// The manifest's `version`: "Failed to parse version.json: {}" when the body
// is not a JSON object with a text `version` (other members are ignored).
std::expected<std::string, std::string> manifest_version(std::string_view body);

// GET of the manifest on that site and the comparison, the system proxy read
// through that tool runner: the offer, none when this build is
// current, or "HTTP client error: {}", "Failed to fetch {url}: {}", "HTTP {code
// reason}" (tested before any body byte is read), "Failed to parse
// version.json: {}" or "Invalid version: {}".
std::expected<std::optional<UpdateInfo>, std::string> check_for_updates(const Site& site,
                                                                        proxy::macos::ToolRunner& tools);

}  // namespace zentor::update
