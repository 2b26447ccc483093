// What the window's custom scheme serves: the embedded front end (shell/assets),
// each file with its media type and the manifest's content security policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zentor::shell {

struct Page {
  std::string body;
  std::string mime;  // the media type of the file that answered
  std::string csp;   // the Content-Security-Policy header value
};

// The answer to one request path of the window's origin, as lookup_asset gives
// it (the page's own routes answer with "/index.html"). None only when the
// embedded table has no page or an entry is corrupt.
std::optional<Page> find_page(std::string_view path);

}  // namespace zentor::shell
