#include "subscription/formats.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

}  // namespace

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

std::optional<ParsedServer> read_singbox_outbound(const json::Ordered& outbound) {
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

namespace {

using EntryReader = std::optional<ParsedServer> (*)(const json::Ordered&);

// The keys of an entry that its reader looks at: a key with children is
// read as an object holding those keys, a key without is read as a value.
struct Field {
  std::string_view key;
  std::span<const Field> children;
};

constexpr Field kSip008Fields[] = {
    {"remarks", {}}, {"server", {}}, {"server_port", {}}, {"method", {}}, {"password", {}}};

constexpr Field kUtlsFields[] = {{"fingerprint", {}}};
constexpr Field kRealityFields[] = {{"public_key", {}}, {"short_id", {}}};
constexpr Field kTlsFields[] = {
    {"enabled", {}}, {"server_name", {}}, {"utls", kUtlsFields}, {"reality", kRealityFields}};
constexpr Field kHeaderFields[] = {{"Host", {}}};
constexpr Field kTransportFields[] = {{"type", {}}, {"path", {}}, {"headers", kHeaderFields}, {"service_name", {}}};
constexpr Field kObfsFields[] = {{"type", {}}, {"password", {}}};
constexpr Field kOutboundFields[] = {{"type", {}},
                                     {"tag", {}},
                                     {"server", {}},
                                     {"server_port", {}},
                                     {"uuid", {}},
                                     {"flow", {}},
                                     {"alter_id", {}},
                                     {"security", {}},
                                     {"password", {}},
                                     {"method", {}},
                                     {"congestion_control", {}},
                                     {"tls", kTlsFields},
                                     {"transport", kTransportFields},
                                     {"obfs", kObfsFields}};

// Reads a JSON layout as a stream of parser events instead of a whole
// document: only the wanted keys of one entry of the root's list are held at
// a time, so memory stays small whatever the feed holds. The entry given to
// the reader has exactly the wanted keys of the document's entry with their
// values (a container where the reader expects a value is kept empty, with
// its type), so the reader decides as it would on the whole document. As in
// the document reader, a key given twice counts with its last value, the
// root's list included.
class LayoutReader final : public nlohmann::json_sax<json::Ordered> {
 public:
  LayoutReader(std::string_view text, std::string_view list_key, std::span<const Field> fields, EntryReader read_entry,
               std::size_t keep)
      : text_(text), list_key_(list_key), fields_(fields), read_entry_(read_entry), keep_(keep) {}

  // "Invalid JSON: {}" or `missing` when the root has no list, else the feed.
  Result run(std::string_view missing) {
    // The caller has skipped one leading mark; a second one is content, which
    // the library's parser would otherwise skip as well.
    if (auto no_mark = json::refuse_byte_order_mark(text_); !no_mark) {
      return std::unexpected(fmt::format("Invalid JSON: {}", no_mark.error()));
    }
    // The quick reader leaves anything unusual, errors included, to the
    // library's parser, which then starts over from a clean state.
    auto ok = json::quick_sax_parse(text_, *this);
    if (!ok) {
      restart();
      try {
        ok = json::Ordered::sax_parse(text_.begin(), text_.end(), this);
      } catch (const std::exception&) {
        ok = false;
        error_ = "invalid JSON document";
      }
    }
    if (!*ok) return std::unexpected(fmt::format("Invalid JSON: {}", error_));
    if (!list_is_array_) return std::unexpected(std::string(missing));
    return std::move(feed_);
  }

  bool null() override {
    return value([] { return json::Ordered(nullptr); });
  }
  bool boolean(bool v) override {
    return value([v] { return json::Ordered(v); });
  }
  bool number_integer(number_integer_t v) override {
    return value([v] { return json::Ordered(v); });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value([v] { return json::Ordered(v); });
  }
  bool number_float(number_float_t v, const string_t&) override {
    return value([v] { return json::Ordered(v); });
  }
  bool string(string_t& v) override {
    return value([&v] { return json::Ordered(std::move(v)); });
  }
  bool binary(binary_t&) override {
    return value([] { return json::Ordered(nullptr); });
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    if (skipped_depth_ > 0 || frames_.empty()) return true;
    auto& top = frames_.back();
    if (top.kind == Frame::Root) {
      top.pending_list = key == list_key_;
    } else if (top.kind == Frame::Entry) {
      top.pending = nullptr;
      for (const auto& field : top.fields) {
        if (field.key == key) top.pending = &field;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    error_ = json::describe_parse_failure(text_, error);
    return false;
  }

 private:
  struct Frame {
    enum Kind { Root, List, Entry } kind;
    json::Ordered* node = nullptr;   // Entry: the container being filled
    std::span<const Field> fields;   // Entry: its wanted keys
    const Field* pending = nullptr;  // Entry: the wanted key whose value comes next
    bool pending_list = false;       // Root: the list's key is the one whose value comes next
  };

  // Where a value that starts now is to be kept: a fresh slot for a wanted
  // key, or none.
  json::Ordered* slot_for_value() {
    if (frames_.empty()) return nullptr;
    auto& top = frames_.back();
    if (top.kind != Frame::Entry || top.pending == nullptr) return nullptr;
    auto& slot = (*top.node)[std::string(top.pending->key)];
    return &slot;
  }

  // Values nobody reads are never built: most of a feed is skipped.
  template <typename Make>
  bool value(Make make) {
    if (skipped_depth_ > 0) return true;
    if (!frames_.empty() && frames_.back().kind == Frame::Root && frames_.back().pending_list) list_seen(false);
    if (auto* slot = slot_for_value()) *slot = make();
    return true;
  }

  bool open(bool is_object) {
    if (skipped_depth_ > 0) {
      ++skipped_depth_;
      return true;
    }
    if (frames_.empty()) {
      if (is_object) {
        frames_.push_back({Frame::Root});
      } else {
        skipped_depth_ = 1;
      }
      return true;
    }
    auto& top = frames_.back();
    if (top.kind == Frame::Root && top.pending_list) {
      list_seen(!is_object);
      if (!is_object) {
        frames_.push_back({Frame::List});
        return true;
      }
    } else if (top.kind == Frame::List && is_object) {
      entry_ = json::Ordered::object();
      frames_.push_back({Frame::Entry, &entry_, fields_});
      return true;
    } else if (top.kind == Frame::Entry && top.pending != nullptr) {
      const Field& field = *top.pending;
      auto* slot = slot_for_value();
      *slot = is_object ? json::Ordered::object() : json::Ordered::array();
      if (is_object && !field.children.empty()) {
        frames_.push_back({Frame::Entry, slot, field.children});
        return true;
      }
    }
    skipped_depth_ = 1;
    return true;
  }

  bool close() {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
      return true;
    }
    const bool entry_done = frames_.size() >= 2 && frames_.back().kind == Frame::Entry &&
                            frames_[frames_.size() - 2].kind == Frame::List;
    frames_.pop_back();
    if (entry_done) {
      if (auto server = read_entry_(entry_)) keep_or_drop(feed_, keep_, std::move(*server));
    }
    return true;
  }

  void restart() {
    frames_.clear();
    skipped_depth_ = 0;
    entry_ = json::Ordered();
    feed_ = ParsedFeed{};
    list_is_array_ = false;
    error_.clear();
  }

  // The root's list key got a new value: the last one counts.
  void list_seen(bool is_array) {
    frames_.back().pending_list = false;
    list_is_array_ = is_array;
    feed_ = ParsedFeed{};
  }

  std::string_view text_;
  std::string_view list_key_;
  std::span<const Field> fields_;
  EntryReader read_entry_;
  std::size_t keep_;
  std::vector<Frame> frames_;      // at most the root, the list and the wanted keys' depth
  std::size_t skipped_depth_ = 0;  // open containers that nothing reads
  json::Ordered entry_;
  ParsedFeed feed_;
  bool list_is_array_ = false;
  std::string error_;
};

}  // namespace

std::string_view skip_byte_order_mark(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.starts_with(bom)) text.remove_prefix(bom.size());
  return text;
}

Result parse_url_list(std::string_view text, std::size_t keep) {
  text = skip_byte_order_mark(text);
  ParsedFeed feed;
  // A server record is large: growing the list one doubling at a time moved
  // each of them several times. Lines bound the servers; the cap bounds what a
  // feed of empty lines could reserve.
  constexpr std::size_t kReserveCap = 1024;
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  feed.servers.reserve(std::min({keep, lines, kReserveCap}));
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
  // Most feeds are one unbroken line: they are decoded where they stand.
  std::string without_white_space;
  std::string_view compact = text;
  if (std::ranges::any_of(text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; })) {
    without_white_space = text::remove_ascii_white_space(text);
    compact = without_white_space;
  }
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
  if (decoded->size() >= kBase64DecodedLimit)
    return std::unexpected(std::string("base64 expansion exceeds size limit"));
  if (auto valid = utf8::check(*decoded); !valid) {
    return std::unexpected(fmt::format("Base64 decoded content is not valid UTF-8: {}", valid.error()));
  }
  return parse_url_list(*decoded, keep);
}

std::expected<ServerList, std::string> parse_base64_list(std::string_view text) {
  return all_of(parse_base64_list(text, kKeepAll));
}

Result parse_sip008(std::string_view text, std::size_t keep) {
  return LayoutReader(skip_byte_order_mark(text), "servers", kSip008Fields, read_sip008_entry, keep)
      .run("Missing 'servers' array in SIP008 JSON");
}

std::expected<ServerList, std::string> parse_sip008(std::string_view text) {
  return all_of(parse_sip008(text, kKeepAll));
}

Result parse_singbox_json(std::string_view text, std::size_t keep) {
  return LayoutReader(skip_byte_order_mark(text), "outbounds", kOutboundFields, read_singbox_outbound, keep)
      .run("Missing 'outbounds' array in sing-box JSON");
}

std::expected<ServerList, std::string> parse_singbox_json(std::string_view text) {
  return all_of(parse_singbox_json(text, kKeepAll));
}

}  // namespace zentor::subscription
