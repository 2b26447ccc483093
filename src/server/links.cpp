#include "server/links.hpp"

#include <fmt/format.h>

#include "utils/base64.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "utils/url.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace zentor::server {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The parts of a URL-form link (vless, trojan, tuic, hysteria2) that the
// scheme parsers read: the host as serialised, the explicit port, the raw
// fragment and the decoded query pairs. The credentials are percent-decoded
// (no "+" rule): these schemes write them percent-encoded, and a password
// stored with its escapes would never log in.
struct UrlForm {
  url::Url url;
  std::string address;
  bool has_host = false;
  url::QueryPairs query;
  std::string user;      // decoded user name
  std::string password;  // decoded password; empty when the link has none

  // Emptiness is judged on the link as written: an escape never decodes to nothing.
  bool has_user() const { return !url.username.empty(); }
  bool has_password() const { return !url.password.empty(); }
};

std::expected<UrlForm, std::string> read_url_form(std::string_view link, const char* scheme) {
  auto parsed = url::parse(link);
  if (!parsed) return fail(fmt::format("Invalid {} URL '{}': {}", scheme, link, parsed.error()));
  UrlForm form;
  form.url = std::move(*parsed);
  // The URL grammar takes port 0; a server cannot listen there.
  if (form.url.port && !check_port(*form.url.port)) {
    return fail(fmt::format("Invalid {} URL '{}': {}", scheme, link, url::kInvalidPortNumber));
  }
  form.has_host = form.url.host.has_value() && !form.url.host->empty();
  form.address = form.url.host.value_or("");
  form.query = url::parse_form_urlencoded(form.url.query.value_or(""));
  form.user = text::percent_decode_keep_plus(form.url.username);
  form.password = text::percent_decode_keep_plus(form.url.password);
  return form;
}

// The display name: the address when the fragment is absent or empty,
// otherwise the fragment decoded by `decode`.
template <typename Decode>
std::string name_from_fragment(const UrlForm& form, Decode decode) {
  if (!form.url.fragment || form.url.fragment->empty()) return form.address;
  return decode(*form.url.fragment);
}

// The transport keys shared by VLESS and Trojan.
void read_transport(const url::QueryPairs& q, ParsedServer& out) {
  out.transport_type = text::query_param(q, "type");
  if (out.transport_type == "ws") {
    out.ws_path = text::query_param(q, "path");
    out.ws_host = text::query_param(q, "host");
  } else if (out.transport_type == "grpc") {
    out.grpc_service_name = text::query_param(q, "serviceName");
  }
}

// VLESS: everything after the prefix check, for pasted links and feed lines.
template <typename NameDecode>
std::expected<ParsedServer, std::string> read_vless(std::string_view link, NameDecode decode_name) {
  auto form = read_url_form(link, "VLESS");
  if (!form) return std::unexpected(form.error());
  if (!form->has_user()) return fail(fmt::format("Missing UUID in VLESS URL: {}", link));
  if (!form->has_host) return fail(fmt::format("Missing host in VLESS URL: {}", link));
  if (!form->url.port) return fail(fmt::format("Missing port in VLESS URL: {}", link));

  ParsedServer out;
  out.protocol = "vless";
  out.uuid = form->user;
  out.address = form->address;
  out.port = *form->url.port;
  out.name = decode_name(*form);
  const auto& q = form->query;
  const auto security = text::qp(q, "security");
  out.tls = security == "tls" || security == "reality";
  read_transport(q, out);
  out.sni = text::qp(q, "sni");
  out.fingerprint = text::qp(q, "fp");
  out.flow = text::qp(q, "flow");
  if (security == "reality") {
    out.reality_public_key = text::qp(q, "pbk");
    out.reality_short_id = text::qp(q, "sid");
  }
  return out;
}

// A JSON value that the VMess reader takes as a number: a non-negative integer,
// or (as written by many panels) a text of decimal digits. Anything else is none.
std::optional<std::uint64_t> vmess_number(const json::Ordered& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  }
  return std::nullopt;
}

std::optional<std::string> json_text(const json::Ordered& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const json::Ordered* json_member(const json::Ordered& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Decodes SIP002 user information: Base64 in the standard alphabet (padded,
// then unpadded), then in the URL-safe alphabet, then the plain
// percent-encoded "method:password" form (how 2022 ciphers are written). When
// nothing fits, the error describes the standard alphabet's unpadded attempt.
std::expected<std::string, std::string> decode_ss_userinfo(std::string_view userinfo) {
  auto standard = base64::decode_padded_then_unpadded(userinfo);
  if (standard) return standard;
  if (auto url_safe = base64::decode_padded_then_unpadded(userinfo, base64::Alphabet::UrlSafe)) return url_safe;
  std::string plain;
  plain.reserve(userinfo.size());
  for (std::size_t i = 0; i < userinfo.size(); ++i) {
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (userinfo[i] == '%' && i + 2 < userinfo.size() && hex(userinfo[i + 1]) >= 0 && hex(userinfo[i + 2]) >= 0) {
      plain.push_back(static_cast<char>(hex(userinfo[i + 1]) * 16 + hex(userinfo[i + 2])));
      i += 2;
    } else {
      plain.push_back(userinfo[i]);
    }
  }
  if (plain.find(':') != std::string::npos) return plain;
  return fail(fmt::format("SS base64 decode error: {}", standard.error()));
}

}  // namespace

Server to_server(ParsedServer p, std::optional<std::string> subscription_id) {
  Server s;
  s.id = uuid::new_v4();
  s.name = std::move(p.name);
  s.address = std::move(p.address);
  s.port = p.port;
  s.protocol = std::move(p.protocol);
  s.subscription_id = std::move(subscription_id);
  s.uuid = std::move(p.uuid);
  s.tls = p.tls;
  s.transport_type = std::move(p.transport_type);
  s.sni = std::move(p.sni);
  s.fingerprint = std::move(p.fingerprint);
  s.flow = std::move(p.flow);
  s.ws_path = std::move(p.ws_path);
  s.ws_host = std::move(p.ws_host);
  s.grpc_service_name = std::move(p.grpc_service_name);
  s.reality_public_key = std::move(p.reality_public_key);
  s.reality_short_id = std::move(p.reality_short_id);
  s.status = "available";
  s.added_at = time::now_rfc3339();
  s.favorite = false;
  s.password = std::move(p.password);
  s.method = std::move(p.method);
  s.alter_id = p.alter_id;
  s.vmess_security = std::move(p.vmess_security);
  s.obfs_type = std::move(p.obfs_type);
  s.obfs_password = std::move(p.obfs_password);
  s.congestion_control = std::move(p.congestion_control);
  return s;
}

std::expected<Server, std::string> parse_link(std::string_view raw) {
  const std::string_view link = text::trim(raw);
  auto finish = [](std::expected<ParsedServer, std::string> parsed) -> std::expected<Server, std::string> {
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return to_server(std::move(*parsed));
  };
  if (link.starts_with("vless://")) return parse_vless_link(link);
  if (link.starts_with("vmess://")) return finish(parse_vmess_url(link));
  if (link.starts_with("trojan://")) return finish(parse_trojan_url(link));
  if (link.starts_with("ss://")) return finish(parse_ss_url(link));
  if (link.starts_with("hysteria2://") || link.starts_with("hy2://")) return finish(parse_hysteria2_url(link));
  if (link.starts_with("tuic://")) return finish(parse_tuic_url(link));
  return fail(
      "Unsupported link format. Supported: vless://, vmess://, trojan://, ss://, hysteria2://, hy2://, tuic://");
}

std::vector<std::string> dropped_link_attributes(std::string_view raw) {
  const std::string_view link = text::trim(raw);
  std::vector<std::string> dropped;
  std::string_view query = link.substr(0, link.find('#'));
  const auto mark = query.find('?');
  if (mark == std::string_view::npos) return dropped;
  const auto pairs = url::parse_form_urlencoded(query.substr(mark + 1));
  if (link.starts_with("ss://")) {
    // Only the plugin's name: its options may hold a key.
    if (auto plugin = text::query_param(pairs, "plugin"); plugin && !plugin->empty()) {
      dropped.push_back(fmt::format("Shadowsocks plugin {}", plugin->substr(0, plugin->find(';'))));
    }
    return dropped;
  }
  if (link.starts_with("vmess://")) return dropped;
  for (const char* key : {"insecure", "allowInsecure"}) {
    auto value = text::query_param(pairs, key);
    if (value && (*value == "1" || *value == "true")) dropped.push_back(fmt::format("{}={}", key, *value));
  }
  return dropped;
}

std::expected<Server, std::string> parse_vless_link(std::string_view link) {
  if (!link.starts_with("vless://")) return fail("Link must start with vless://");
  auto parsed = read_vless(link, [](const UrlForm& form) {
    return name_from_fragment(form, [](std::string_view f) { return text::percent_decode_keep_plus(f); });
  });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return to_server(std::move(*parsed));
}

std::expected<ParsedServer, std::string> parse_vless_url(std::string_view line) {
  return read_vless(line, [](const UrlForm& form) {
    auto name = name_from_fragment(form, [](std::string_view f) { return text::percent_decode(f); });
    return name.empty() ? form.address : name;
  });
}

std::expected<ParsedServer, std::string> parse_vmess_url(std::string_view link) {
  constexpr std::string_view prefix = "vmess://";
  if (!link.starts_with(prefix)) return fail("Not a vmess:// URL");
  auto bytes = base64::decode_padded_then_unpadded(link.substr(prefix.size()));
  if (!bytes) return fail(fmt::format("VMess base64 decode error: {}", bytes.error()));
  if (auto valid = utf8::check(*bytes); !valid) {
    return fail(fmt::format("VMess decoded content is not valid UTF-8: {}", valid.error()));
  }
  auto doc = json::parse_allowing_duplicate_keys(*bytes);
  if (!doc) return fail(fmt::format("VMess JSON parse error: {}", doc.error()));
  const auto& v = *doc;

  ParsedServer out;
  out.protocol = "vmess";
  out.address = json_text(v, "add").value_or("");
  std::optional<std::uint64_t> port;
  if (const auto* p = json_member(v, "port")) {
    port = vmess_number(*p);
    // A port given as text is read as written, not wrapped: outside 1-65535
    // it is no port (the incomplete-config error below).
    if (p->is_string() && port > 65535) port.reset();
  }
  out.port = static_cast<std::uint16_t>(port.value_or(0) & 0xFFFF);
  out.uuid = json_text(v, "id").value_or("");
  std::optional<std::uint64_t> aid;
  if (const auto* a = json_member(v, "aid")) aid = vmess_number(*a);
  out.alter_id = static_cast<std::uint32_t>(aid.value_or(0) & 0xFFFFFFFF);
  auto security = json_text(v, "security");
  if (!security) security = json_text(v, "scy");
  out.vmess_security = security.value_or("auto");
  const auto tls = json_text(v, "tls");
  out.tls = tls == "tls" || tls == "reality";
  out.sni = json_text(v, "sni");
  out.fingerprint = json_text(v, "fp");
  if (out.address.empty() || out.uuid->empty() || out.port == 0) {
    return fail("Incomplete VMess config: address/port/uuid missing");
  }
  const auto net = json_text(v, "net").value_or("tcp");
  if (net == "ws") {
    out.transport_type = "ws";
    out.ws_path = json_text(v, "path");
    out.ws_host = json_text(v, "host");
  } else if (net == "grpc") {
    out.transport_type = "grpc";
    out.grpc_service_name = json_text(v, "path");
  } else if (net != "tcp" && net != "none" && !net.empty()) {
    // Kept so that connecting refuses a transport the engine document cannot
    // carry instead of reaching the server over bare TCP.
    out.transport_type = net;
  }
  const auto ps = json_text(v, "ps");
  out.name = ps && !ps->empty() ? *ps : out.address;
  return out;
}

// SIP002 user information is accepted as standard or URL-safe Base64 (padded
// or not) or as plain percent-encoded "method:password"; a host part may end
// in "/" before its plugin query. Errors in order: "Not an ss:// URL",
// "SS base64 decode error: {}", "SS decoded userinfo is not valid UTF-8: {}",
// "SS userinfo missing ':' separator", then parse_host_port's; for the legacy
// form "SS legacy base64 decode error: {}", "SS decoded content is not valid
// UTF-8: {}", "SS legacy: missing method:password separator", "SS legacy:
// missing password@host separator", then parse_host_port's.
std::expected<ParsedServer, std::string> parse_ss_url(std::string_view link) {
  constexpr std::string_view prefix = "ss://";
  if (!link.starts_with(prefix)) return fail("Not an ss:// URL");
  std::string_view body = link.substr(prefix.size());
  std::optional<std::string> name;
  if (auto hash = body.find('#'); hash != std::string_view::npos) {
    name = text::percent_decode(body.substr(hash + 1));
    body = body.substr(0, hash);
  }

  ParsedServer out;
  out.protocol = "ss";
  std::string_view host_port;
  std::string decoded;
  if (auto at = body.find('@'); at != std::string_view::npos) {
    const auto userinfo = body.substr(0, at);
    host_port = body.substr(at + 1);
    if (auto q = host_port.find('?'); q != std::string_view::npos) host_port = host_port.substr(0, q);
    if (host_port.ends_with('/')) host_port.remove_suffix(1);
    auto bytes = decode_ss_userinfo(userinfo);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto valid = utf8::check(*bytes); !valid) {
      return fail(fmt::format("SS decoded userinfo is not valid UTF-8: {}", valid.error()));
    }
    const auto colon = bytes->find(':');
    if (colon == std::string::npos) return fail("SS userinfo missing ':' separator");
    out.method = bytes->substr(0, colon);
    out.password = bytes->substr(colon + 1);
  } else {
    auto bytes = base64::decode_padded_then_unpadded(body);
    if (!bytes) return fail(fmt::format("SS legacy base64 decode error: {}", bytes.error()));
    if (auto valid = utf8::check(*bytes); !valid) {
      return fail(fmt::format("SS decoded content is not valid UTF-8: {}", valid.error()));
    }
    decoded = std::move(*bytes);
    // Encoders often end the payload with a line end before encoding it.
    while (decoded.ends_with('\n') || decoded.ends_with('\r')) decoded.pop_back();
    const auto colon = decoded.find(':');
    if (colon == std::string::npos) return fail("SS legacy: missing method:password separator");
    out.method = decoded.substr(0, colon);
    const std::string_view rest = std::string_view(decoded).substr(colon + 1);
    // The host never holds an at sign; the password may.
    const auto at2 = rest.rfind('@');
    if (at2 == std::string_view::npos) return fail("SS legacy: missing password@host separator");
    out.password = std::string(rest.substr(0, at2));
    host_port = rest.substr(at2 + 1);
  }
  auto hp = parse_host_port(host_port);
  if (!hp) return std::unexpected(std::move(hp.error()));
  out.address = std::move(hp->first);
  out.port = hp->second;
  out.name = name ? std::move(*name) : out.address;
  return out;
}

std::expected<ParsedServer, std::string> parse_trojan_url(std::string_view link) {
  auto form = read_url_form(link, "Trojan");
  if (!form) return std::unexpected(form.error());
  if (!form->has_user()) return fail(fmt::format("Missing password in Trojan URL: {}", link));
  if (!form->has_host) return fail(fmt::format("Missing host in Trojan URL: {}", link));
  if (!form->url.port) return fail(fmt::format("Missing port in Trojan URL: {}", link));
  ParsedServer out;
  out.protocol = "trojan";
  out.password = form->user;
  out.address = form->address;
  out.port = *form->url.port;
  out.tls = true;
  out.name = name_from_fragment(*form, [](std::string_view f) { return text::percent_decode(f); });
  const auto& q = form->query;
  out.sni = text::query_param(q, "sni");
  read_transport(q, out);
  out.fingerprint = text::query_param(q, "fp");
  return out;
}

std::expected<ParsedServer, std::string> parse_tuic_url(std::string_view link) {
  auto form = read_url_form(link, "TUIC");
  if (!form) return std::unexpected(form.error());
  if (!form->has_host) return fail(fmt::format("Missing host in TUIC URL: {}", link));
  if (!form->url.port) return fail(fmt::format("Missing port in TUIC URL: {}", link));
  ParsedServer out;
  out.protocol = "tuic";
  out.address = form->address;
  out.port = *form->url.port;
  out.tls = true;
  out.name = name_from_fragment(*form, [](std::string_view f) { return text::percent_decode(f); });
  out.sni = text::query_param(form->query, "sni");
  out.congestion_control = text::query_param(form->query, "congestion_control");
  if (!form->has_user()) return fail(fmt::format("Missing UUID in TUIC URL: {}", link));
  out.uuid = form->user;
  if (form->has_password()) {
    out.password = form->password;
  } else if (auto colon = form->user.find(':'); colon != std::string::npos) {
    // "uuid:password" written as one escaped user name.
    out.uuid = form->user.substr(0, colon);
    if (colon + 1 < form->user.size()) out.password = form->user.substr(colon + 1);
  }
  return out;
}

namespace {

// The port part of a hysteria2:// link's authority as written (empty when it
// has none): after the user information and the host, which may be an IPv6
// literal in brackets.
std::string_view hysteria2_port_text(std::string_view link) {
  std::string_view authority = link.substr(link.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    authority.remove_prefix(close + 1);
  }
  auto colon = authority.find(':');
  return colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
}

}  // namespace

std::expected<ParsedServer, std::string> parse_hysteria2_url(std::string_view original) {
  if (!original.starts_with("hysteria2://") && !original.starts_with("hy2://")) {
    return fail("Not a hysteria2:// or hy2:// URL");
  }
  std::string rewritten;
  std::string_view link = original;
  if (original.starts_with("hy2://")) {
    constexpr std::string_view from = "hy2://", to = "hysteria2://";
    std::size_t pos = 0;
    while (true) {
      const auto hit = original.find(from, pos);
      rewritten.append(original.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos));
      if (hit == std::string_view::npos) break;
      rewritten.append(to);
      pos = hit + from.size();
    }
    link = rewritten;
  }
  // Port hopping ("host:443,5000-6000") has no place in the record.
  if (auto ports = hysteria2_port_text(link); ports.find_first_of(",-") != std::string_view::npos) {
    return fail(fmt::format("Hysteria2 port lists are not supported: {}", ports));
  }
  auto form = read_url_form(link, "Hysteria2");
  if (!form) return std::unexpected(form.error());
  if (!form->has_host) return fail(fmt::format("Missing host in Hysteria2 URL: {}", link));
  ParsedServer out;
  out.protocol = "hysteria2";
  out.address = form->address;
  // The scheme's documented default port.
  out.port = form->url.port.value_or(443);
  out.tls = true;
  // The scheme's authentication is "user:pass" when both are given; both stay.
  if (form->has_user() || form->has_password()) {
    out.password = form->has_password() ? form->user + ":" + form->password : form->user;
  }
  out.name = name_from_fragment(*form, [](std::string_view f) { return text::percent_decode(f); });
  out.sni = text::query_param(form->query, "sni");
  out.obfs_type = text::query_param(form->query, "obfs");
  out.obfs_password = text::query_param(form->query, "obfs-password");
  return out;
}

std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_host_port(std::string_view text) {
  std::string host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return fail("Missing closing ']' in IPv6 address");
    host = std::string(text.substr(1, close - 1));
    const auto after = text.substr(close + 1);
    if (!after.starts_with(':')) return fail("Missing port after IPv6 address");
    port_text = after.substr(1);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("Missing port in host:port");
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  std::string_view digits = port_text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t port = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok || !check_port(static_cast<std::uint16_t>(port))) return fail(fmt::format("Invalid port: {}", port_text));
  return std::pair{std::move(host), static_cast<std::uint16_t>(port)};
}

}  // namespace zentor::server
