// Fuzzes subscription feeds: layout detection and every layout parser on the
// raw input, checking that the capped parse agrees with the full one, that
// the streaming JSON parsers agree with reading the whole document, and that
// a URL list and its Base64 form give the same servers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "subscription/formats.hpp"
#include "subscription/parser.hpp"
#include "utils/base64.hpp"
#include "utils/utf8.hpp"

namespace {

using namespace zentor::subscription;

void require(bool condition) {
  if (!condition) std::abort();
}

// The capped form keeps a prefix of the full list and counts the rest.
template <typename Full, typename Capped>
void check_cap(const Full& full, const Capped& capped, std::size_t keep) {
  require(full.has_value() == capped.has_value());
  if (!full) {
    require(full.error() == capped.error() && !full.error().empty());
    return;
  }
  require(capped->servers.size() == std::min(full->size(), keep));
  require(capped->servers.size() + capped->dropped == full->size());
  for (std::size_t i = 0; i < capped->servers.size(); ++i) require(capped->servers[i] == (*full)[i]);
  for (const auto& s : *full) require(!s.protocol.empty());
}

// The whole-document reading that the streaming JSON parsers must agree with.
std::expected<ServerList, std::string> whole_document(
    std::string_view text, const char* key, const char* missing,
    std::optional<ParsedServer> (*read)(const zentor::json::Ordered&)) {
  auto doc = zentor::json::parse_allowing_duplicate_keys(skip_byte_order_mark(text));
  if (!doc) return std::unexpected("Invalid JSON: " + doc.error());
  if (!doc->is_object() || !doc->contains(key) || !(*doc)[key].is_array()) return std::unexpected(std::string(missing));
  ServerList out;
  for (const auto& entry : (*doc)[key]) {
    if (auto server = read(entry)) out.push_back(std::move(*server));
  }
  return out;
}

template <typename List>
void require_same(const List& a, const List& b) {
  require(a.has_value() == b.has_value());
  if (a) {
    require(*a == *b);
  } else {
    require(a.error() == b.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t keep = size % 4;  // small caps, so that they bite

  check_cap(parse_url_list(input), parse_url_list(input, keep), keep);
  check_cap(parse_base64_list(input), parse_base64_list(input, keep), keep);
  check_cap(parse_sip008(input), parse_sip008(input, keep), keep);
  check_cap(parse_singbox_json(input), parse_singbox_json(input, keep), keep);

  require_same(parse_sip008(input),
               whole_document(input, "servers", "Missing 'servers' array in SIP008 JSON", read_sip008_entry));
  require_same(parse_singbox_json(input),
               whole_document(input, "outbounds", "Missing 'outbounds' array in sing-box JSON", read_singbox_outbound));

  for (auto format : {SubscriptionFormat::UrlList, SubscriptionFormat::Base64, SubscriptionFormat::SingboxJson,
                      SubscriptionFormat::Sip008}) {
    if (auto feed = parse_subscription(input, format)) {
      require(feed->servers.size() <= kMaxServersPerFeed);
      require(feed->dropped == 0 || feed->servers.size() == kMaxServersPerFeed);
    }
  }
  const auto detected = detect_format(input);
  require(format_from_name(format_name(detected)) == detected);

  if (zentor::utf8::is_valid(input)) {
    const auto direct = parse_url_list(input);
    const auto wrapped = parse_base64_list(zentor::base64::encode(input));
    require(direct.has_value() == wrapped.has_value());
    if (direct) require(*direct == *wrapped);
  }
  return 0;
}
