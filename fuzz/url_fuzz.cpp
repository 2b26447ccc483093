// Fuzzes the URL parser, the host and form parsers, Base64, UTF-8 and the
// text helpers. Besides crashes and leaks it checks properties that must hold
// for every input: a parsed URL reparses to itself, decoders give valid UTF-8
// where they promise it, and Base64 round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/base64.hpp"
#include "utils/text.hpp"
#include "utils/url.hpp"
#include "utils/utf8.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

const zentor::url::Url& base_for(unsigned char selector) {
  static const zentor::url::Url bases[] = {
      zentor::url::parse("https://user:pw@example.com:8443/a/b/c?q=1#f").value(),
      zentor::url::parse("file:///C:/dir/file").value(),
      zentor::url::parse("sc://host/p/q").value(),
      zentor::url::parse("mailto:someone@example.com").value(),
  };
  return bases[selector % 4];
}

void check_url(std::string_view input, const zentor::url::Url* base) {
  auto parsed = zentor::url::parse(input, base);
  if (!parsed) {
    require(!parsed.error().empty());
    return;
  }
  const std::string href = parsed->href();
  auto again = zentor::url::parse(href);
  require(again.has_value());
  require(again->href() == href);
  (void)parsed->host_port();
  (void)parsed->search();
  (void)parsed->hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  check_url(input, nullptr);
  if (size > 0) check_url(input.substr(1), &base_for(data[0]));

  for (const auto& [name, value] : zentor::url::parse_form_urlencoded(input)) {
    require(zentor::utf8::is_valid(name) && zentor::utf8::is_valid(value));
  }
  (void)zentor::url::parse_host(input, size % 2 == 0);
  (void)zentor::url::domain_to_ascii(input, size % 3 == 0);

  require(zentor::utf8::is_valid(zentor::utf8::lossy(input)));
  require(zentor::utf8::is_valid(zentor::text::percent_decode(input)));
  const auto trimmed = zentor::text::trim(input);
  require(trimmed.size() <= input.size());

  for (auto padding : {zentor::base64::Padding::Canonical, zentor::base64::Padding::None}) {
    auto decoded = zentor::base64::decode(input, padding);
    if (decoded) require(zentor::base64::encode(*decoded, padding) == input);
  }
  require(zentor::base64::decode(zentor::base64::encode(input), zentor::base64::Padding::Canonical).value() == input);
  return 0;
}
