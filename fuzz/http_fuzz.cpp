// Fuzzes the served page's request parser. Besides crashes and leaks it checks
// what must hold for every input: the outcome does not depend on how the bytes
// are split, a refusal carries a status of its own, and a complete request has
// a path beginning with "/" and exactly its declared body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/http/request_parser.hpp"

namespace {

using zentor::shell::http::ParserLimits;
using zentor::shell::http::RequestParser;

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr ParserLimits kLimits{.max_head = 1024, .max_body = 512};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces the rest arrives in.
  std::size_t piece = 1 + data[0] % 17;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  RequestParser whole(kLimits);
  whole.feed(input);
  RequestParser split(kLimits);
  for (std::size_t at = 0; at < input.size(); at += piece) split.feed(input.substr(at, piece));

  require(whole.progress() == split.progress());
  require(whole.head_complete() == split.head_complete());
  switch (whole.progress()) {
    case RequestParser::Progress::Failed:
      require(whole.status() == split.status());
      require(whole.status() >= 400 && whole.status() <= 505);
      break;
    case RequestParser::Progress::Complete: {
      const auto& req = whole.request();
      require(req.path.starts_with('/') && !req.path.starts_with("//"));
      require(req.body == split.request().body && req.headers == split.request().headers);
      auto declared = req.header("content-length");
      require(req.body.size() == (declared.empty() ? 0 : std::stoull(std::string(declared))));
      require(req.body.size() <= kLimits.max_body);
      break;
    }
    case RequestParser::Progress::NeedMore: break;
  }
  return 0;
}
