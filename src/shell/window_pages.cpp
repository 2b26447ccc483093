/*
 * Turns an embedded asset into a page, moving its body out and adding the policy built from the
 * current manifest.
 */
#include "shell/window_pages.hpp"

#include "shell/assets.hpp"
#include "shell/manifest.hpp"

namespace zentor::shell {

std::optional<Page> find_page(std::string_view path) {
  auto asset = lookup_asset(path);
  if (!asset) return std::nullopt;
  return Page{std::move(asset->body), std::string(asset->media_type),
              manifest::content_security_policy(manifest::current())};
}

}  // namespace zentor::shell
