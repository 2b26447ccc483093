#include "core/singbox_config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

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
    "chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq", "chrome_pq_psk",
    "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized",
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

// The engine's documented VMess ciphers (aes-128-ctr its one legacy method);
// any other name makes it refuse the document.
std::string vmess_security_of(const std::string& stored) {
  constexpr std::array<std::string_view, 6> kKnown = {"auto",        "none",        "zero",
                                                      "aes-128-ctr", "aes-128-gcm", "chacha20-poly1305"};
  return std::find(kKnown.begin(), kKnown.end(), stored) != kKnown.end() ? stored : "auto";
}

std::string_view outbound_of(routing::RuleAction action) {
  switch (action) {
    case routing::RuleAction::Proxy:
      return kProxyOutboundTag;
    case routing::RuleAction::Direct:
      return "direct";
    case routing::RuleAction::Block:
      return "block";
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

  if (protocol == "ss") {
    if (!s.method) return std::unexpected("Shadowsocks server has no method configured");
    if (!is_set(s.password)) return std::unexpected("Shadowsocks server has no password configured");
    Json out = base("shadowsocks");
    out["method"] = *s.method;
    out["password"] = *s.password;
    // The engine's shadowsocks outbound has neither "tls" nor "transport" and
    // refuses a document that carries them.
    return out;
  }
  if (protocol == "vmess") {
    if (!s.uuid) return std::unexpected("VMess server has no UUID configured");
    if (auto carried = check_transport(s); !carried) return std::unexpected(carried.error());
    Json out = base("vmess");
    out["uuid"] = *s.uuid;
    if (s.alter_id) out["alter_id"] = *s.alter_id;
    if (is_set(s.vmess_security)) out["security"] = vmess_security_of(*s.vmess_security);
    apply_transport(out, s);
    apply_tls(out, s);
    return out;
  }
  if (protocol == "vless") {
    if (!s.uuid) return std::unexpected("VLESS server has no UUID configured");
    if (auto carried = check_transport(s); !carried) return std::unexpected(carried.error());
    // Reality without a key is refused by the engine at start; say which server
    // before any engine runs.
    if (s.tls.value_or(false) && s.reality_public_key.has_value() && s.reality_public_key->empty()) {
      return std::unexpected(fmt::format("VLESS server {} has no Reality public key", s.name));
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
    if (!s.password) return std::unexpected("Trojan server has no password configured");
    if (auto carried = check_transport(s); !carried) return std::unexpected(carried.error());
    Json out = base("trojan");
    out["password"] = *s.password;
    apply_tls(out, s);
    apply_transport(out, s);
    return out;
  }
  if (protocol == "tuic") {
    if (!s.uuid) return std::unexpected("TUIC server has no UUID configured");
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
  if (protocol == "hysteria2") {
    Json out = base("hysteria2");
    if (is_set(s.password)) out["password"] = *s.password;
    // The engine refuses obfuscation without a password.
    if (is_set(s.obfs_type) && is_set(s.obfs_password)) {
      out["obfs"] = Json{{"password", *s.obfs_password}, {"type", *s.obfs_type}};
    }
    out["tls"] = always_on_tls(s);
    return out;
  }
  return std::unexpected(fmt::format("Unsupported protocol: {}", protocol));
}

Json build_route(config::RoutingMode mode, const std::vector<routing::RoutingRule>& rules) {
  switch (mode) {
    case config::RoutingMode::Global:
      return Json{{"rules", Json::array()}, {"final", kProxyOutboundTag}};
    case config::RoutingMode::Direct:
      return Json{{"rules", Json::array()}, {"final", "direct"}};
    case config::RoutingMode::Rules:
      break;
  }
  Json user_rules = Json::array();
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    Json suffix = Json::array(), keyword = Json::array(), exact = Json::array(), cidr = Json::array();
    for (const auto& condition : rule.conditions) {
      // The engine refuses an empty item, and a rule without any condition.
      if (condition.value.empty()) continue;
      switch (condition.type) {
        case routing::ConditionType::DomainSuffix:
          suffix.push_back(condition.value);
          break;
        case routing::ConditionType::DomainKeyword:
          keyword.push_back(condition.value);
          break;
        case routing::ConditionType::DomainExact:
          exact.push_back(condition.value);
          break;
        case routing::ConditionType::IpCidr:
          cidr.push_back(condition.value);
          break;
      }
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
      {"clash_api",
       Json{{"external_controller", fmt::format("127.0.0.1:{}", CLASH_API_PORT.load())}, {"secret", clash_api_secret()}}}};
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
