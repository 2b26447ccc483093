// The four feed layouts: share links one per line, the same list in Base64,
// the SIP008 server list and the engine's own configuration document.
//
// Every parser keeps the feed's order and merges nothing. Each comes in two
// forms: the plain one returns every server; the capped one keeps only the
// first `keep` servers and counts the others in `dropped` without holding
// them, so a huge hostile feed costs no more memory than its text. Both forms
// read the whole feed and fail alike. Pure functions, safe from any thread.
//
// A leading byte-order mark (U+FEFF) is ignored by every layout: editors and
// some panels put one in front of an otherwise valid feed.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/links.hpp"
#include "utils/json.hpp"

namespace zentor::subscription {

using server::ParsedServer;
using ServerList = std::vector<ParsedServer>;

struct ParsedFeed {
  ServerList servers;       // feed order, at most the `keep` asked for
  std::size_t dropped = 0;  // servers beyond `keep`; 0 when none
};

inline constexpr std::size_t kKeepAll = std::numeric_limits<std::size_t>::max();

// Share links, one per line (line feed, or carriage return and line feed).
// Each line is trimmed of Unicode white space; empty lines, lines starting
// with "#" and lines of any other scheme are skipped. The scheme is matched
// byte for byte (vless://, vmess://, trojan://, ss://, hysteria2://, hy2://,
// tuic://) and the line handed to that scheme's link parser. The first line
// that fails ends the feed with its parser's text (which quotes the line).
std::expected<ServerList, std::string> parse_url_list(std::string_view text);
std::expected<ParsedFeed, std::string> parse_url_list(std::string_view text, std::size_t keep);

// A URL list written as Base64 (standard alphabet, "=" padding; unpadded and
// URL-safe Base64 are accepted too) after every ASCII white-space byte is
// removed. Errors in order: "Base64 decode error: {}" (the description of the
// padded standard attempt), "base64 expansion exceeds size limit" (14,000,000
// decoded bytes or more), "Base64 decoded content is not valid UTF-8: {}",
// then those of parse_url_list.
std::expected<ServerList, std::string> parse_base64_list(std::string_view text);
std::expected<ParsedFeed, std::string> parse_base64_list(std::string_view text, std::size_t keep);

// The decoded size from which a Base64 feed is refused.
inline constexpr std::size_t kBase64DecodedLimit = 14'000'000;

// Decodes a Base64 feed after ASCII white space is removed, trying the
// standard alphabet padded, then unpadded, then the URL-safe alphabet padded
// and unpadded. The error is the description of the first attempt.
std::expected<std::string, std::string> decode_feed_base64(std::string_view text);

// SIP008: an object whose "servers" array lists Shadowsocks servers
// ("remarks", "server", "server_port", "method", "password"). An entry is
// kept only when "server" is a non-empty string and "server_port" a
// non-negative integer whose low 16 bits are not 0; anything else is skipped
// silently. Errors: "Invalid JSON: {}", "Missing 'servers' array in SIP008 JSON".
std::expected<ServerList, std::string> parse_sip008(std::string_view text);
std::expected<ParsedFeed, std::string> parse_sip008(std::string_view text, std::size_t keep);

// The engine's configuration document: each element of "outbounds" of type
// vless, vmess, trojan, shadowsocks, tuic or hysteria2 (exact case) with a
// non-empty "server" string and a usable "server_port" becomes a server; any
// other outbound is skipped silently. A key of the wrong JSON type counts as
// missing. Errors: "Invalid JSON: {}", "Missing 'outbounds' array in sing-box JSON".
std::expected<ServerList, std::string> parse_singbox_json(std::string_view text);
std::expected<ParsedFeed, std::string> parse_singbox_json(std::string_view text, std::size_t keep);

// One element of a SIP008 "servers" list, or of an engine document's
// "outbounds", as a server; none when the layout's rules skip it. The two
// parsers above read each element with these, never holding more of the
// document than one element's keys.
std::optional<ParsedServer> read_sip008_entry(const json::Ordered& entry);
std::optional<ParsedServer> read_singbox_outbound(const json::Ordered& outbound);

// The text without a leading UTF-8 byte-order mark.
std::string_view skip_byte_order_mark(std::string_view text);

}  // namespace zentor::subscription
