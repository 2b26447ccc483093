#include "core/singbox_config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ports.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace zentor::core {
namespace {

using json::Json;

constexpr std::string_view kTarget = "zentor_lib::core::config_gen";
constexpr const char* kDefaultDirectDns = "1.1.1.1";
constexpr const char* kDefaultRemoteDns = "8.8.8.8";
constexpr const char* kResolverDns = "223.5.5.5";
constexpr std::array<const char*, 8> kTunBypassCidrs = {
    "223.5.5.5/32", "223.6.6.6/32", "1.1.1.1/32",   "1.0.0.1/32",
    "8.8.8.8/32",   "8.8.4.4/32",   "77.88.8.8/32", "77.88.8.1/32",
};

// Present and not empty.
bool is_set(const std::optional<std::string>& field) { return field.has_value() && !field->empty(); }

bool is_ip_literal(const std::string& text) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::string effective_dns(std::string_view setting, const char* fallback, std::string_view name) {
  std::string trimmed(text::trim(setting));
  if (!trimmed.empty() && is_ip_literal(trimmed)) return trimmed;
  if (!trimmed.empty()) {
    log::warn(kTarget,
              "[dns] ignoring user-configured {} '{}': not a valid IP literal. Using built-in default {} instead.",
              name, trimmed, fallback);
  }
  return fallback;
}

Json dns_server(const std::string& address, const char* tag) {
  return Json{{"server", address}, {"server_port", 53}, {"tag", tag}, {"type", "udp"}};
}

// Object T of tuic and hysteria2: TLS always on, the server name only from sni.
Json always_on_tls(const server::Server& s) {
  Json tls{{"enabled", true}};
  if (is_set(s.sni)) tls["server_name"] = *s.sni;
  return tls;
}

// The uTLS fingerprints the engine knows; any other name makes it refuse the
// whole document, so an unknown stored value falls back to the default.
constexpr std::array<std::string_view, 15> kKnownFingerprints = {
    "chrome",
    "chrome_psk",
    "chrome_psk_shuffle",
    "chrome_padding_psk_shuffle",
    "chrome_pq",
    "chrome_pq_psk",
    "firefox",
    "edge",
    "safari",
    "360",
    "qq",
    "ios",
    "android",
    "random",
    "randomized",
};

std::string fingerprint_of(const server::Server& s) {
  if (is_set(s.fingerprint) &&
      std::find(kKnownFingerprints.begin(), kKnownFingerprints.end(), *s.fingerprint) != kKnownFingerprints.end()) {
    return *s.fingerprint;
  }
  return "chrome";
}

// The engine reads the Reality key only as URL-safe Base64 without padding;
// links often carry it in the standard alphabet or padded.
std::string url_safe_unpadded(std::string key) {
  for (char& c : key) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!key.empty() && key.back() == '=') key.pop_back();
  return key;
}

// The VMess ciphers the engine accepts (its documentation also names
// aes-128-ctr, which its code refuses); any other name makes it refuse the
// document.
std::string vmess_security_of(const std::string& stored) {
  constexpr std::array<std::string_view, 6> kKnown = {"auto",        "none",        "zero",
                                                      "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305"};
  return std::find(kKnown.begin(), kKnown.end(), stored) != kKnown.end() ? stored : "auto";
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The Shadowsocks methods the engine has, in lower case as it names them.
constexpr std::array<std::string_view, 18> kShadowsocksMethods = {
    "none",
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305",
    "aes-128-ctr",
    "aes-192-ctr",
    "aes-256-ctr",
    "aes-128-cfb",
    "aes-192-cfb",
    "aes-256-cfb",
    "rc4-md5",
    "chacha20-ietf",
    "xchacha20",
};

// The length of what the engine's standard Base64 decoder makes of `text`
// (padding required, unused low bits ignored); none when it refuses the text.
std::optional<std::size_t> padded_base64_length(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && text.ends_with('=')) {
    text.remove_suffix(1);
    ++pad;
  }
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return std::nullopt;
  }
  return (text.size() + pad) / 4 * 3 - pad;
}

// A 2022 method's password: one or more keys joined by ":", each of exactly
// the method's key length.
bool valid_2022_keys(std::string_view method, std::string_view password) {
  const std::size_t want = method == "2022-blake3-aes-128-gcm" ? 16 : 32;
  for (;;) {
    const auto colon = password.find(':');
    if (padded_base64_length(password.substr(0, colon)) != want) return false;
    if (colon == std::string_view::npos) return true;
    password.remove_prefix(colon + 1);
  }
}

// Reality as the engine reads it: a short id of at most 16 hex digits, even in
// number (it panics on a longer one), and a key of 32 bytes, which is 43
// symbols written URL-safe unpadded as apply_tls writes it, so either
// alphabet, padded or not, is accepted here.
bool valid_reality_short_id(const std::string& id) {
  return id.size() <= 16 && id.size() % 2 == 0 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool valid_reality_key(const std::string& key) {
  const std::string written = url_safe_unpadded(key);
  return written.size() == 43 && std::all_of(written.begin(), written.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
         });
}

// Flows of older cores that the engine no longer has; "none" and the vision
// flow's "-udp443" form are mended instead.
bool obsolete_flow(std::string_view flow) {
  constexpr std::array<std::string_view, 6> kObsolete = {"xtls-rprx-direct",        "xtls-rprx-splice",
                                                         "rprx-xtls-splice",        "xtls-rprx-direct-udp443",
                                                         "xtls-rprx-splice-udp443", "rprx-xtls-splice-udp443"};
  return std::find(kObsolete.begin(), kObsolete.end(), flow) != kObsolete.end();
}

// What the engine would take and then fail with at run time, or panic on: the
// TLS values of a stream protocol, checked before any engine runs.
std::expected<void, std::string> check_tls_values(const server::Server& s, std::string_view label) {
  if (!s.tls.value_or(false) || !s.reality_public_key.has_value()) return {};
  if (s.reality_public_key->empty()) {
    return std::unexpected(fmt::format("{} server {} has no Reality public key", label, s.name));
  }
  if (!valid_reality_key(*s.reality_public_key)) {
    return std::unexpected(fmt::format("{} server {} has an invalid Reality public key", label, s.name));
  }
  if (is_set(s.reality_short_id) && !valid_reality_short_id(*s.reality_short_id)) {
    return std::unexpected(fmt::format("{} server {} has an invalid Reality short id", label, s.name));
  }
  return {};
}

std::string_view outbound_of(routing::RuleAction action) {
  switch (action) {
    case routing::RuleAction::Proxy: return kProxyOutboundTag;
    case routing::RuleAction::Direct: return "direct";
    case routing::RuleAction::Block: return "block";
  }
  return kProxyOutboundTag;
}

}  // namespace

void apply_tls(Json& outbound, const server::Server& s) {
  if (!s.tls.value_or(false)) return;
  Json tls{{"enabled", true},
           {"server_name", s.sni.has_value() ? *s.sni : s.address},
           {"utls", Json{{"enabled", true}, {"fingerprint", fingerprint_of(s)}}}};
  if (s.reality_public_key.has_value()) {
    Json reality{{"enabled", true}};
    if (is_set(s.reality_public_key)) reality["public_key"] = url_safe_unpadded(*s.reality_public_key);
    if (is_set(s.reality_short_id)) reality["short_id"] = *s.reality_short_id;
    tls["reality"] = std::move(reality);
  }
  outbound["tls"] = std::move(tls);
}

std::expected<void, std::string> check_transport(const server::Server& s) {
  const std::string type = s.transport_type.value_or("");
  if (type.empty() || type == "none" || type == "tcp" || type == "ws" || type == "grpc") return {};
  return std::unexpected(fmt::format("Unsupported transport: {}", type));
}

void apply_transport(Json& outbound, const server::Server& s) {
  const std::string type = s.transport_type.value_or("");
  Json transport;
  if (type == "ws") {
    transport = Json{{"type", "ws"}};
    if (is_set(s.ws_path)) transport["path"] = *s.ws_path;
    if (is_set(s.ws_host)) transport["headers"] = Json{{"Host", *s.ws_host}};
  } else if (type == "grpc") {
    transport = Json{{"type", "grpc"}};
    if (is_set(s.grpc_service_name)) transport["service_name"] = *s.grpc_service_name;
  } else {
    return;
  }
  outbound["transport"] = std::move(transport);
}

std::expected<Json, std::string> build_outbound(const server::Server& s) {
  auto base = [&](const char* type) {
    return Json{{"type", type}, {"tag", kProxyOutboundTag}, {"server", s.address}, {"server_port", s.port}};
  };
  const std::string& protocol = s.protocol;
  constexpr std::array<std::string_view, 6> kProtocols = {"ss", "vmess", "vless", "trojan", "tuic", "hysteria2"};
  if (std::find(kProtocols.begin(), kProtocols.end(), protocol) == kProtocols.end()) {
    return std::unexpected(fmt::format("Unsupported protocol: {}", protocol));
  }
  // The engine takes an empty address or credential and then carries nothing.
  if (s.address.empty()) return std::unexpected(fmt::format("Server {} has no address configured", s.name));

  if (protocol == "ss") {
    if (!s.method) return std::unexpected("Shadowsocks server has no method configured");
    if (!is_set(s.password)) return std::unexpected("Shadowsocks server has no password configured");
    const std::string method = lower_ascii(*s.method);
    if (std::find(kShadowsocksMethods.begin(), kShadowsocksMethods.end(), method) == kShadowsocksMethods.end()) {
      return std::unexpected(fmt::format("Shadowsocks method {} is not supported", *s.method));
    }
    if (method.starts_with("2022-blake3-") && !valid_2022_keys(method, *s.password)) {
      return std::unexpected(fmt::format("Shadowsocks 2022 server {} has a key of the wrong length", s.name));
    }
    Json out = base("shadowsocks");
    out["method"] = method;
    out["password"] = *s.password;
    // The engine's shadowsocks outbound has neither "tls" nor "transport" and
    // refuses a document that carries them.
    return out;
  }
  if (protocol == "vmess") {
    if (!is_set(s.uuid)) return std::unexpected("VMess server has no UUID configured");
    if (auto carried = check_transport(s); !carried) return std::unexpected(carried.error());
    if (auto tls = check_tls_values(s, "VMess"); !tls) return std::unexpected(tls.error());
    Json out = base("vmess");
    out["uuid"] = *s.uuid;
    if (s.alter_id) out["alter_id"] = *s.alter_id;
    if (is_set(s.vmess_security)) out["security"] = vmess_security_of(*s.vmess_security);
    apply_transport(out, s);
    apply_tls(out, s);
    return out;
  }
  if (protocol == "vless") {
    if (!is_set(s.uuid)) return std::unexpected("VLESS server has no UUID configured");
    if (auto carried = check_transport(s); !carried) return std::unexpected(carried.error());
    if (auto tls = check_tls_values(s, "VLESS"); !tls) return std::unexpected(tls.error());
    if (is_set(s.flow) && obsolete_flow(*s.flow)) {
      return std::unexpected(fmt::format("VLESS flow {} is no longer supported", *s.flow));
    }
    Json out = base("vless");
    out["uuid"] = *s.uuid;
    // Links write "flow=none" for no flow; the engine knows no such flow. Its
    // vision flow covers UDP 443 itself and has no "-udp443" form.
    if (is_set(s.flow) && *s.flow != "none") {
      out["flow"] = *s.flow == "xtls-rprx-vision-udp443" ? std::string("xtls-rprx-vision") : *s.flow;
    }
    apply_transport(out, s);
    apply_tls(out, s);
    return out;
  }
  if (protocol == "trojan") {
    if (!is_set(s.password)) return std::unexpected("Trojan server has no password configured");
    if (auto carried = check_transport(s); !carried) return std::unexpected(carried.error());
    if (auto tls = check_tls_values(s, "Trojan"); !tls) return std::unexpected(tls.error());
    Json out = base("trojan");
    out["password"] = *s.password;
    apply_tls(out, s);
    apply_transport(out, s);
    return out;
  }
  if (protocol == "tuic") {
    if (!is_set(s.uuid)) return std::unexpected("TUIC server has no UUID configured");
    Json out = base("tuic");
    out["uuid"] = *s.uuid;
    if (is_set(s.password)) out["password"] = *s.password;
    if (is_set(s.congestion_control)) out["congestion_control"] = *s.congestion_control;
    // TUIC servers commonly require ALPN h3 and the engine's client sends none.
    Json tls = always_on_tls(s);
    tls["alpn"] = Json::array({"h3"});
    out["tls"] = std::move(tls);
    return out;
  }
  // hysteria2: a link without user information has no password at all, which
  // stays allowed; a password given as the empty text is a mistake.
  if (s.password && s.password->empty()) return std::unexpected("Hysteria2 server has no password configured");
  Json out = base("hysteria2");
  if (is_set(s.password)) out["password"] = *s.password;
  if (is_set(s.obfs_type)) {
    // The engine refuses obfuscation without a password, and only salamander
    // is carried; dropping it would connect to a server that answers nothing.
    if (!is_set(s.obfs_password) || *s.obfs_type != "salamander") {
      return std::unexpected(fmt::format("Hysteria2 server {} has incomplete obfuscation settings", s.name));
    }
    out["obfs"] = Json{{"password", *s.obfs_password}, {"type", *s.obfs_type}};
  }
  out["tls"] = always_on_tls(s);
  return out;
}

Json build_route(config::RoutingMode mode, const std::vector<routing::RoutingRule>& rules) {
  switch (mode) {
    case config::RoutingMode::Global: return Json{{"rules", Json::array()}, {"final", kProxyOutboundTag}};
    case config::RoutingMode::Direct: return Json{{"rules", Json::array()}, {"final", "direct"}};
    case config::RoutingMode::Rules: break;
  }
  Json user_rules = Json::array();
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    Json suffix = Json::array(), keyword = Json::array(), exact = Json::array(), cidr = Json::array();
    std::vector<std::string_view> invalid;
    for (const auto& condition : rule.conditions) {
      // The engine compares lower-cased names, and refuses an empty item and a
      // rule without any condition.
      const auto trimmed = text::trim(condition.value);
      if (trimmed.empty()) continue;
      switch (condition.type) {
        case routing::ConditionType::DomainSuffix: suffix.push_back(lower_ascii(trimmed)); break;
        case routing::ConditionType::DomainKeyword: keyword.push_back(lower_ascii(trimmed)); break;
        case routing::ConditionType::DomainExact: exact.push_back(lower_ascii(trimmed)); break;
        case routing::ConditionType::IpCidr:
          // Stored before ranges were checked: the engine would refuse the document.
          if (routing::is_ip_range(trimmed)) {
            cidr.push_back(std::string(trimmed));
          } else {
            invalid.push_back(condition.value);
          }
          break;
      }
    }
    if (!invalid.empty()) {
      log::warn(kTarget, "[route] rule '{}' ({}) has invalid IP ranges left out: {}", rule.name, rule.id,
                fmt::join(invalid, ", "));
    }
    if (suffix.empty() && keyword.empty() && exact.empty() && cidr.empty()) {
      log::warn(kTarget, "[route] rule '{}' ({}) has no condition with a value; left out of the route", rule.name,
                rule.id);
      continue;
    }
    Json object{{"outbound", outbound_of(rule.action)}};
    if (!suffix.empty()) object["domain_suffix"] = std::move(suffix);
    if (!keyword.empty()) object["domain_keyword"] = std::move(keyword);
    if (!exact.empty()) object["domain"] = std::move(exact);
    if (!cidr.empty()) object["ip_cidr"] = std::move(cidr);
    user_rules.push_back(std::move(object));
  }
  return Json{{"rules", std::move(user_rules)}, {"final", kProxyOutboundTag}, {"auto_detect_interface", true}};
}

DnsRouteInbounds build_dns_route_inbounds(std::uint16_t socks_port, bool tun_mode, Json route,
                                          std::string_view dns_remote, std::string_view dns_direct) {
  const std::string direct = effective_dns(dns_direct, kDefaultDirectDns, "dns_direct");
  const std::string remote = effective_dns(dns_remote, kDefaultRemoteDns, "dns_remote");

  DnsRouteInbounds out;
  Json remote_server = dns_server(remote, "dns_remote");
  remote_server["detour"] = kProxyOutboundTag;
  out.dns = Json{{"final", "dns_direct"},
                 {"servers", Json::array({dns_server(kResolverDns, "dns_resolver"), dns_server(direct, "dns_direct"),
                                          std::move(remote_server)})}};

  out.inbounds = Json::array();
  if (tun_mode) {
    out.inbounds.push_back(Json{{"address", "172.19.0.1/30"},
                                {"auto_route", true},
                                {"mtu", 9000},
                                {"stack", "mixed"},
                                {"strict_route", true},
                                {"tag", "tun-in"},
                                {"type", "tun"}});
  }
  out.inbounds.push_back(
      Json{{"listen", "127.0.0.1"}, {"listen_port", socks_port}, {"tag", "socks-in"}, {"type", "socks"}});
  out.inbounds.push_back(Json{{"listen", "127.0.0.1"},
                              {"listen_port", static_cast<std::uint32_t>(socks_port) + 1},
                              {"tag", "http-in"},
                              {"type", "http"}});

  Json head = Json::array({Json{{"action", "sniff"}}, Json{{"action", "hijack-dns"}, {"protocol", "dns"}}});
  if (tun_mode) {
    head.push_back(Json{{"ip_cidr", kTunBypassCidrs}, {"outbound", "direct"}});
    head.push_back(Json{{"ip_is_private", true}, {"outbound", "direct"}});
  }
  Json user_rules = route.contains("rules") ? std::move(route["rules"]) : Json::array();
  for (auto& rule : user_rules) head.push_back(std::move(rule));
  route["rules"] = std::move(head);
  if (tun_mode) route["auto_detect_interface"] = true;
  route["default_domain_resolver"] = "dns_resolver";
  out.route = std::move(route);
  return out;
}

std::expected<Json, std::string> generate_vless_config(const server::Server& server, std::uint16_t socks_port,
                                                       config::RoutingMode routing_mode,
                                                       const std::vector<routing::RoutingRule>& rules, bool tun_mode,
                                                       std::string_view dns_remote, std::string_view dns_direct) {
  auto proxy = build_outbound(server);
  if (!proxy) return std::unexpected(proxy.error());
  Json outbounds = Json::array(
      {std::move(*proxy), Json{{"tag", "direct"}, {"type", "direct"}}, Json{{"tag", "block"}, {"type", "block"}}});
  auto parts = build_dns_route_inbounds(socks_port, tun_mode, build_route(routing_mode, rules), dns_remote, dns_direct);

  Json document = Json::object();
  document["log"] = Json{{"level", "warn"}, {"timestamp", true}};
  document["dns"] = std::move(parts.dns);
  document["inbounds"] = std::move(parts.inbounds);
  document["outbounds"] = std::move(outbounds);
  document["route"] = std::move(parts.route);
  document["experimental"] = Json{
      {"clash_api", Json{{"external_controller", fmt::format("127.0.0.1:{}", CLASH_API_PORT.load())},
                         {"secret", clash_api_secret()}}}};
  return document;
}

std::expected<std::string, std::string> serialize_config(const Json& document) {
  try {
    return json::pretty(document);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace zentor::core
