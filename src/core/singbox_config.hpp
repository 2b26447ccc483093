// The engine configuration: one server, the routing rules and four settings
// become one JSON document in the engine's dialect.
//
// Every function here is pure except for two reads: generate_vless_config takes
// the control address from CLASH_API_PORT and the control secret from
// clash_api_secret() at the moment it runs, and build_dns_route_inbounds logs
// a "[dns]" WARN record (target "zentor_lib::core::config_gen") for a DNS
// setting that is not an IP literal. Documents are json::Json, whose objects
// keep their keys in ascending byte order; arrays keep the order built here.
// Serialise with serialize_config (two-space indentation).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "routing/model.hpp"
#include "server/server.hpp"
#include "utils/json.hpp"

namespace zentor::core {

inline constexpr const char* kProxyOutboundTag = "proxy-out";

// The proxy outbound (tag "proxy-out") for the server's protocol: "ss",
// "vmess", "vless", "trojan", "tuic" or "hysteria2", compared byte for byte.
// Every value the engine would refuse, panic on, or take and then carry
// nothing with is refused here, before any engine runs. Errors, in the order
// checked: "Unsupported protocol: {protocol}"; "Server {name} has no address
// configured" (empty address); then per protocol:
//  - ss: "Shadowsocks server has no method configured", "Shadowsocks server
//    has no password configured" (also when empty), "Shadowsocks method
//    {method} is not supported" (compared lower-cased, written lower-cased),
//    "Shadowsocks 2022 server {name} has a key of the wrong length" (each
//    ":"-joined key padded standard Base64 of 16 or 32 bytes);
//  - vmess, vless, trojan: the credential absent or empty ("VMess server has no
//    UUID configured", "VLESS server has no UUID configured", "Trojan server has
//    no password configured"), "Unsupported transport: {type}" (see
//    check_transport), and with tls and a Reality key "{VMess|VLESS|Trojan}
//    server {name} has no Reality public key" / "... has an invalid Reality
//    public key" (not 32 bytes of Base64) / "... has an invalid Reality short
//    id" (not even-length hex of at most 16 digits); vless also "VLESS flow
//    {flow} is no longer supported" (xtls-rprx-direct, xtls-rprx-splice,
//    rprx-xtls-splice and their -udp443 forms);
//  - tuic: "TUIC server has no UUID configured" (absent or empty);
//  - hysteria2: "Hysteria2 server has no password configured" (the empty text;
//    an absent password stays allowed), "Hysteria2 server {name} has incomplete
//    obfuscation settings" (a type without password, or other than
//    "salamander").
// Values the engine would refuse are mended where the meaning is plain: a VLESS
// flow of "none" is no flow and "xtls-rprx-vision-udp443" becomes
// "xtls-rprx-vision", a VMess security outside auto, none, zero, aes-128-cfb,
// aes-128-gcm and chacha20-poly1305 becomes "auto", and TUIC's TLS carries ALPN
// "h3".
std::expected<json::Json, std::string> build_outbound(const server::Server& server);

// The transports the document can carry: none (absent, "", "none", "tcp"),
// "ws" and "grpc", compared byte for byte. Anything else ("h2", "http",
// "httpupgrade", "quic", "kcp", "xhttp", "WS", ...) gives
// "Unsupported transport: {type}".
std::expected<void, std::string> check_transport(const server::Server& server);

// When the server's tls is true: sets "tls" (server name, uTLS fingerprint,
// Reality). Otherwise does nothing. A fingerprint the engine does not know
// becomes "chrome"; the Reality key is written URL-safe and unpadded.
void apply_tls(json::Json& outbound, const server::Server& server);

// When transport_type is exactly "ws" or "grpc": sets "transport". Otherwise
// does nothing.
void apply_transport(json::Json& outbound, const server::Server& server);

// The route's "rules" (user rules only, in routing mode rules) and "final",
// plus "auto_detect_interface" in routing mode rules. Values are trimmed, and
// domain values lower-cased (the engine compares lower-cased names).
// Conditions with an empty value are left out, and so are ip_cidr values that
// are no address range (stored before ranges were checked), with one "[route]"
// WARN naming the rule; a rule left with no condition is left out whole, with a
// "[route]" WARN naming it.
json::Json build_route(config::RoutingMode mode, const std::vector<routing::RoutingRule>& rules);

struct DnsRouteInbounds {
  json::Json dns;
  json::Json inbounds;
  json::Json route;  // the route given, completed with the fixed head rules
};

// The DNS object, the inbounds (TUN first in TUN mode, then SOCKS on
// socks_port and HTTP on socks_port + 1, all on 127.0.0.1) and the route
// completed with the fixed rules before the user rules and
// "default_domain_resolver". A DNS setting that is not an IP literal after
// trimming falls back to 1.1.1.1 (direct) or 8.8.8.8 (remote), with a WARN
// record unless it was blank; the direct setting is examined first.
DnsRouteInbounds build_dns_route_inbounds(std::uint16_t socks_port, bool tun_mode, json::Json route,
                                          std::string_view dns_remote, std::string_view dns_direct);

// The whole document, or build_outbound's error unchanged (then nothing else
// is built or logged). The routing rules are used only in routing mode rules;
// the control API listens on 127.0.0.1:CLASH_API_PORT and requires the secret.
std::expected<json::Json, std::string> generate_vless_config(const server::Server& server, std::uint16_t socks_port,
                                                             config::RoutingMode routing_mode,
                                                             const std::vector<routing::RoutingRule>& rules,
                                                             bool tun_mode, std::string_view dns_remote,
                                                             std::string_view dns_direct);

// The file text: pretty-printed with two spaces, keys in ascending byte order.
// Fails with the serialiser's message when a text is not valid UTF-8.
std::expected<std::string, std::string> serialize_config(const json::Json& document);

}  // namespace zentor::core
