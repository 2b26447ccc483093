// Share links: one line of text describing one proxy server.
//
// `parse_link` imports a pasted link of any supported scheme (vless, vmess, ss,
// trojan, tuic, hysteria2/hy2) and returns a new `Server`; the scheme parsers
// are also used line by line by the feed parsers. Every function here is pure
// (apart from the fresh id and the clock read by `to_server`) and thread-safe.
//
// A server's port is 1-65535: port 0 fails like a port out of range, in the
// URL-form links as "Invalid {} URL '{}': invalid port number".
//
// Error texts contain the whole link, credentials included: they are replies
// for the user only and must never be written to the diagnostic log.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/server.hpp"

namespace zentor::server {

// What every link and feed parser produces: the fields of `Server` that a
// link can carry. A field a parser does not fill stays absent.
struct ParsedServer {
  std::string name;
  std::string address;
  std::optional<std::string> uuid;
  std::string protocol;  // "vless", "vmess", "ss", "trojan", "tuic" or "hysteria2"
  std::optional<std::string> transport_type;
  std::optional<std::string> sni;
  std::optional<std::string> fingerprint;
  std::optional<std::string> flow;
  std::optional<std::string> ws_path;
  std::optional<std::string> ws_host;
  std::optional<std::string> grpc_service_name;
  std::optional<std::string> reality_public_key;
  std::optional<std::string> reality_short_id;
  std::optional<std::string> password;
  std::optional<std::string> method;
  std::optional<std::string> vmess_security;
  std::optional<std::string> obfs_type;
  std::optional<std::string> obfs_password;
  std::optional<std::string> congestion_control;
  std::optional<std::uint32_t> alter_id;
  std::uint16_t port = 0;
  std::optional<bool> tls;

  bool operator==(const ParsedServer&) const = default;
};

// A new stored-form server: a fresh version-4 id, status "available",
// `added_at` now (RFC 3339 UTC), not a favourite, never measured; every other
// field copied. `subscription_id` is absent for a pasted link.
Server to_server(ParsedServer parsed, std::optional<std::string> subscription_id = std::nullopt);

// Imports one pasted link: trims Unicode white space, chooses the parser by
// the exact (case-sensitive) scheme prefix and returns the new server, not
// stored. Any other prefix: "Unsupported link format. Supported: vless://,
// vmess://, trojan://, ss://, hysteria2://, hy2://, tuic://". A parser's
// error text is returned unchanged.
std::expected<Server, std::string> parse_link(std::string_view link);

// What a pasted link asks for that a `Server` has no field for, so that the
// import can say it was not kept: "insecure=1" / "allowInsecure=true" (as
// written, when set to 1 or true) of the URL-form schemes, whose certificate
// check stays on, and "Shadowsocks plugin {name}" of an ss:// link (the name
// only: its options may hold a key). Empty when nothing is dropped.
std::vector<std::string> dropped_link_attributes(std::string_view link);

// Pasted VLESS links; the result is a finished `Server`. Errors in order:
// "Link must start with vless://", "Invalid VLESS URL '{}': {}",
// "Missing UUID in VLESS URL: {}", "Missing host in VLESS URL: {}",
// "Missing port in VLESS URL: {}". The name keeps "+" as written.
std::expected<Server, std::string> parse_vless_link(std::string_view link);

// The VLESS line of a feed (the caller has matched "vless://"): the same
// checks and messages without the prefix check; the name is decoded with
// "+" read as a space, and an empty decoded name becomes the address.
std::expected<ParsedServer, std::string> parse_vless_url(std::string_view line);

// "Not a vmess:// URL", "VMess base64 decode error: {}", "VMess decoded
// content is not valid UTF-8: {}", "VMess JSON parse error: {}",
// "Incomplete VMess config: address/port/uuid missing".
std::expected<ParsedServer, std::string> parse_vmess_url(std::string_view link);

// SIP002 ("ss://userinfo@host:port[/][?plugin...][#name]") and the legacy
// form ("ss://base64(method:password@host:port)[#name]"). See links.cpp for
// the accepted spellings of the user information and the error texts.
std::expected<ParsedServer, std::string> parse_ss_url(std::string_view link);

// "Invalid Trojan URL '{}': {}", "Missing password in Trojan URL: {}",
// "Missing host in Trojan URL: {}", "Missing port in Trojan URL: {}".
std::expected<ParsedServer, std::string> parse_trojan_url(std::string_view link);

// "Invalid TUIC URL '{}': {}", "Missing host in TUIC URL: {}",
// "Missing port in TUIC URL: {}", then "Missing UUID in TUIC URL: {}".
std::expected<ParsedServer, std::string> parse_tuic_url(std::string_view link);

// "hy2://" is rewritten to "hysteria2://" wherever it occurs in the link;
// messages name the rewritten link: "Not a hysteria2:// or hy2:// URL",
// "Hysteria2 port lists are not supported: {port as written}" (a port part
// holding "," or "-"), "Invalid Hysteria2 URL '{}': {}", "Missing host in
// Hysteria2 URL: {}". A link without a port takes 443, the scheme's default.
std::expected<ParsedServer, std::string> parse_hysteria2_url(std::string_view link);

// "host:port" or "[v6]:port" (the host without brackets). Errors:
// "Missing closing ']' in IPv6 address", "Missing port after IPv6 address",
// "Missing port in host:port", "Invalid port: {}" (1..65535, an optional "+").
std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_host_port(std::string_view text);

}  // namespace zentor::server
