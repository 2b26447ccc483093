#include "subscription/formats.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "utils/base64.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zentor::subscription {

namespace {

using Result = std::expected<ParsedFeed, std::string>;

// Collects servers up to the cap and counts the rest.
void keep_or_drop(ParsedFeed& feed, std::size_t keep, ParsedServer&& server) {
  if (feed.servers.size() < keep) {
    feed.servers.push_back(std::move(server));
  } else {
    ++feed.dropped;
  }
}

std::expected<ServerList, std::string> all_of(Result result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(result->servers);
}

// The parser for a trimmed line of a URL list, chosen by its exact scheme
// prefix; none for a line that is no share link of a known kind.
using LineParser = std::expected<ParsedServer, std::string> (*)(std::string_view);
LineParser parser_for(std::string_view line) {
  if (line.starts_with("vless://")) return &server::parse_vless_url;
  if (line.starts_with("vmess://")) return &server::parse_vmess_url;
  if (line.starts_with("trojan://")) return &server::parse_trojan_url;
  if (line.starts_with("ss://")) return &server::parse_ss_url;
  if (line.starts_with("hysteria2://") || line.starts_with("hy2://")) return &server::parse_hysteria2_url;
  if (line.starts_with("tuic://")) return &server::parse_tuic_url;
  return nullptr;
}

// ---- JSON layouts -------------------------------------------------------

const json::Ordered* member(const json::Ordered& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A string value, else none (any other JSON type counts as missing).
std::optional<std::string> text_at(const json::Ordered& object, const char* key) {
  const auto* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A non-negative JSON integer, else none. Integers too large for 64 bits are
// read by the JSON reader as floating point and so count as none as well.
std::optional<std::uint64_t> unsigned_at(const json::Ordered& object, const char* key) {
  const auto* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// The low 16 bits of a non-negative integer port; 0 for anything else.
std::uint16_t port_at(const json::Ordered& object, const char* key) {
  return static_cast<std::uint16_t>(unsigned_at(object, key).value_or(0) & 0xFFFF);
}

const json::Ordered kNull;

const json::Ordered& object_at(const json::Ordered& object, const char* key) {
  const auto* v = member(object, key);
  return v == nullptr ? kNull : *v;
}

// The document's array under `key`, or the layout's missing-array message.
std::expected<json::Ordered, std::string> read_document(std::string_view text) {
  auto doc = json::parse_allowing_duplicate_keys(skip_byte_order_mark(text));
  if (!doc) return std::unexpected(fmt::format("Invalid JSON: {}", doc.error()));
  return doc;
}

std::optional<ParsedServer> read_sip008_entry(const json::Ordered& entry) {
  ParsedServer out;
  out.address = text_at(entry, "server").value_or("");
  out.port = port_at(entry, "server_port");
  if (out.address.empty() || out.port == 0) return std::nullopt;
  out.protocol = "ss";
  out.name = text_at(entry, "remarks").value_or("");
  out.method = text_at(entry, "method");
  out.password = text_at(entry, "password");
  return out;
}

std::optional<ParsedServer> read_outbound(const json::Ordered& outbound) {
  const auto type = text_at(outbound, "type");
  ParsedServer out;
  out.name = text_at(outbound, "tag").value_or("");
  out.address = text_at(outbound, "server").value_or("");
  out.port = port_at(outbound, "server_port");
  if (out.address.empty() || out.port == 0) return std::nullopt;

  const auto& tls = object_at(outbound, "tls");
  if (const auto* enabled = member(tls, "enabled"); enabled != nullptr && enabled->is_boolean()) {
    out.tls = enabled->get<bool>();
  }
  out.sni = text_at(tls, "server_name");
  out.fingerprint = text_at(object_at(tls, "utls"), "fingerprint");
  const auto& transport = object_at(outbound, "transport");
  out.transport_type = text_at(transport, "type");
  out.ws_path = text_at(transport, "path");
  out.ws_host = text_at(object_at(transport, "headers"), "Host");
  out.grpc_service_name = text_at(transport, "service_name");

  if (type == "vless") {
    out.protocol = "vless";
    out.uuid = text_at(outbound, "uuid");
    out.flow = text_at(outbound, "flow");
    const auto& reality = object_at(tls, "reality");
    out.reality_public_key = text_at(reality, "public_key");
    out.reality_short_id = text_at(reality, "short_id");
  } else if (type == "vmess") {
    out.protocol = "vmess";
    out.uuid = text_at(outbound, "uuid");
    if (auto aid = unsigned_at(outbound, "alter_id")) out.alter_id = static_cast<std::uint32_t>(*aid & 0xFFFFFFFF);
    out.vmess_security = text_at(outbound, "security");
  } else if (type == "trojan") {
    out.protocol = "trojan";
    out.password = text_at(outbound, "password");
  } else if (type == "shadowsocks") {
    out.protocol = "ss";
    out.password = text_at(outbound, "password");
    out.method = text_at(outbound, "method");
  } else if (type == "tuic") {
    out.protocol = "tuic";
    out.uuid = text_at(outbound, "uuid");
    out.password = text_at(outbound, "password");
    out.congestion_control = text_at(outbound, "congestion_control");
  } else if (type == "hysteria2") {
    out.protocol = "hysteria2";
    out.password = text_at(outbound, "password");
    const auto& obfs = object_at(outbound, "obfs");
    out.obfs_type = text_at(obfs, "type");
    out.obfs_password = text_at(obfs, "password");
  } else {
    return std::nullopt;
  }
  return out;
}

// Reads every element of the document's array `key` with `read_entry`.
template <typename ReadEntry>
Result parse_json_layout(std::string_view text, std::size_t keep, const char* key, const char* missing,
                         ReadEntry read_entry) {
  auto doc = read_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const auto* list = member(*doc, key);
  if (list == nullptr || !list->is_array()) return std::unexpected(std::string(missing));
  ParsedFeed feed;
  for (const auto& entry : *list) {
    if (auto server = read_entry(entry)) keep_or_drop(feed, keep, std::move(*server));
  }
  return feed;
}

}  // namespace

std::string_view skip_byte_order_mark(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.starts_with(bom)) text.remove_prefix(bom.size());
  return text;
}

Result parse_url_list(std::string_view text, std::size_t keep) {
  text = skip_byte_order_mark(text);
  ParsedFeed feed;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = text::trim(line);  // also takes the carriage return of a CR LF ending
    if (line.empty() || line.front() == '#') continue;
    const auto parse = parser_for(line);
    if (parse == nullptr) continue;
    auto server = parse(line);
    if (!server) return std::unexpected(std::move(server.error()));
    keep_or_drop(feed, keep, std::move(*server));
  }
  return feed;
}

std::expected<ServerList, std::string> parse_url_list(std::string_view text) {
  return all_of(parse_url_list(text, kKeepAll));
}

std::expected<std::string, std::string> decode_feed_base64(std::string_view text) {
  const std::string compact = text::remove_ascii_white_space(text);
  auto decoded = base64::decode(compact, base64::Padding::Canonical);
  if (decoded) return decoded;
  for (auto [padding, alphabet] : {std::pair{base64::Padding::None, base64::Alphabet::Standard},
                                   std::pair{base64::Padding::Canonical, base64::Alphabet::UrlSafe},
                                   std::pair{base64::Padding::None, base64::Alphabet::UrlSafe}}) {
    if (auto other = base64::decode(compact, padding, alphabet)) return other;
  }
  return decoded;
}

Result parse_base64_list(std::string_view text, std::size_t keep) {
  auto decoded = decode_feed_base64(text);
  if (!decoded) return std::unexpected(fmt::format("Base64 decode error: {}", decoded.error()));
  if (decoded->size() >= kBase64DecodedLimit) return std::unexpected(std::string("base64 expansion exceeds size limit"));
  if (auto valid = utf8::check(*decoded); !valid) {
    return std::unexpected(fmt::format("Base64 decoded content is not valid UTF-8: {}", valid.error()));
  }
  return parse_url_list(*decoded, keep);
}

std::expected<ServerList, std::string> parse_base64_list(std::string_view text) {
  return all_of(parse_base64_list(text, kKeepAll));
}

Result parse_sip008(std::string_view text, std::size_t keep) {
  return parse_json_layout(text, keep, "servers", "Missing 'servers' array in SIP008 JSON", read_sip008_entry);
}

std::expected<ServerList, std::string> parse_sip008(std::string_view text) {
  return all_of(parse_sip008(text, kKeepAll));
}

Result parse_singbox_json(std::string_view text, std::size_t keep) {
  return parse_json_layout(text, keep, "outbounds", "Missing 'outbounds' array in sing-box JSON", read_outbound);
}

std::expected<ServerList, std::string> parse_singbox_json(std::string_view text) {
  return all_of(parse_singbox_json(text, kKeepAll));
}

}  // namespace zentor::subscription
