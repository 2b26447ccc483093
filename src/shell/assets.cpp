/*
 * Finds, decompresses and labels the front-end files built into the program. A request path goes
 * to resolve_asset, which picks a table entry; lookup_asset then decompresses that entry and
 * gathers the body, key and media type in one response. Lookups use binary search, so they depend
 * on the table being sorted by path.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zentor::shell {

std::span<const EmbeddedAsset> embedded_assets() { return {detail::kEmbeddedAssets, detail::kEmbeddedAssetCount}; }

bool embedded_assets_are_placeholder() { return detail::kEmbeddedAssetsPlaceholder; }

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  auto table = embedded_assets();
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // The search gives the first key not less than the path, which may be a different key, hence the
  // equality test.
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, so a stream shorter than
  // the table says is caught below.
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    return std::unexpected(std::string("Failed to decompress embedded asset ") + std::string(asset.path));
  }
  return out;
}

std::string_view media_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
      {".wasm", "application/wasm"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  auto ext = path.substr(dot);
  for (const auto& [e, type] : types) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

const EmbeddedAsset* resolve_asset(std::string_view request_path) {
  std::string path(request_path.substr(0, request_path.find_first_of("?#")));
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path == "/") path = "/index.html";

  const EmbeddedAsset* asset = find_embedded_asset(path);
  if (!asset) asset = find_embedded_asset(path + ".html");
  // The slash is added only when missing, so "/docs/" becomes "/docs/index.html" without a double
  // slash.
  if (!asset) asset = find_embedded_asset(path + (path.back() == '/' ? "index.html" : "/index.html"));
  if (!asset) asset = find_embedded_asset("/index.html");
  return asset;
}

std::optional<AssetResponse> lookup_asset(std::string_view request_path) {
  const EmbeddedAsset* asset = resolve_asset(request_path);
  if (!asset) return std::nullopt;

  auto body = decompress_asset(*asset);
  if (!body) return std::nullopt;
  AssetResponse response;
  response.path = asset->path;
  // Taken from the entry's key, not the request, so a route such as "/servers" that falls back to
  // the page is still labelled HTML.
  response.media_type = media_type_for(asset->path);
  response.body = std::move(*body);
  response.is_html = asset->path.ends_with(".html");
  return response;
}

}  // namespace zentor::shell
