// The embedded front end: every file of the built ui/ laid into the program at
// build time, Brotli-compressed and keyed by its absolute path from the origin
// ("/index.html", "/assets/index-<tag>.js", "/fonts/<name>.woff2"). Nothing is
// read from disk at run time. A build without the front end (no Node.js or npm
// packages when it was built) carries one placeholder page instead.
//
// Both shells serve from here: the window through its custom URI scheme and
// `zentor-headless --serve` over HTTP. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zentor::shell {

// The bridge script among the files (built from ui/src/host/): the window
// injects it before the page, the served page names it in its head.
inline constexpr std::string_view kBridgeScriptPath = "/bridge.js";

struct EmbeddedAsset {
  std::string_view path;                      // the key, beginning with "/"
  std::span<const unsigned char> compressed;  // Brotli stream
  std::size_t size;                           // bytes once decompressed
};

// The whole table, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();
// True when the table is the placeholder of a build without the front end.
bool embedded_assets_are_placeholder();
// The entry with exactly this key, or nullptr.
const EmbeddedAsset* find_embedded_asset(std::string_view path);
// The entry's original bytes; an error text only for a corrupt entry.
std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset);

// The media type of a path's extension: text/html, text/javascript, text/css,
// font/woff2, ...; application/octet-stream for an unknown one.
std::string_view media_type_for(std::string_view path);

struct AssetResponse {
  std::string_view path;  // the key that answered
  std::string_view media_type;
  std::string body;      // decompressed
  bool is_html = false;  // the shell adds the content security policy
};

// The entry that answers one request path of the application's origin, as
// lookup_asset below finds it, without decompressing it. Nullptr only when the
// table has no page at all.
const EmbeddedAsset* resolve_asset(std::string_view request_path);

// Answers one request path of the application's origin: the query and fragment
// are dropped, "/" means "/index.html"; a path not in the table is tried with
// ".html" appended, then "/index.html" appended, and finally answered with
// "/index.html", so that a reload at a front-end route ("/servers") shows the
// page, which then routes by itself. None only when the table has no page at
// all or an entry is corrupt.
std::optional<AssetResponse> lookup_asset(std::string_view request_path);

namespace detail {
// Defined by the source that the build generates from the front end.
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
extern const bool kEmbeddedAssetsPlaceholder;
}  // namespace detail

}  // namespace zentor::shell
