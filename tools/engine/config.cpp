/*
 * Turns a JSON configuration into a Config or a one-line error text. load_config reads the file
 * and parse_config builds the document, refusing duplicate keys, before read_document walks its
 * sections. Each section goes through an Obj, which records the keys asked for and refuses the
 * others. Faults are thrown as ConfigError and become the error side of the result in
 * parse_config. Sections are read in a fixed order, because detours, the route and its rules name
 * servers and outbounds that must be known first. Many fields are checked and then dropped rather
 * than stored.
 */
#include "config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/fd.hpp"

namespace engine {
namespace {

// A configuration larger than this is refused rather than read whole.
constexpr std::size_t kMaxConfigSize = 64u << 20;

using json = nlohmann::json;

// Thrown by the readers and caught in parse_config, which puts "decode config at <path>" before a
// document error and returns a meaning error unchanged. It does not derive from std::exception.
struct ConfigError {
  bool decode;  // a document error rather than a meaning error
  std::string message;
};

// The top level has an empty path, so its errors carry no leading "where: ".
[[noreturn]] void decode_error(const std::string& where, std::string_view what) {
  throw ConfigError{true, where.empty() ? std::string(what) : fmt::format("{}: {}", where, what)};
}
[[noreturn]] void init_error(const std::string& where, std::string_view what) {
  throw ConfigError{false, fmt::format("initialize {}: {}", where, what)};
}

// For example "outbounds[0]" and "tls" give "outbounds[0].tls", while a key of the top level
// stands alone without a dot.
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}
std::string index(const std::string& path, size_t i) { return fmt::format("{}[{}]", path, i); }

// Integers and fractions share the name "number", so 1.5 in an integer field reads "expected
// integer, got number".
std::string kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

[[noreturn]] void type_error(const std::string& path, const json& v, std::string_view expected) {
  decode_error(path, fmt::format("expected {}, got {}", expected, kind(v)));
}

std::string as_string(const json& v, const std::string& path) {
  if (!v.is_string()) type_error(path, v, "string");
  return v.get<std::string>();
}
bool as_bool(const json& v, const std::string& path) {
  if (!v.is_boolean()) type_error(path, v, "boolean");
  return v.get<bool>();
}
// The library stores a literal such as -1 as signed, so it passes the integer test and fails as
// out of range. 443.0 is a floating value and fails the type test, as does a literal too large for
// 64 bits.
uint64_t as_uint(const json& v, const std::string& path, uint64_t max) {
  if (!v.is_number_integer()) type_error(path, v, "integer");
  if (v.is_number_unsigned() && v.get<uint64_t>() <= max) return v.get<uint64_t>();
  decode_error(path, fmt::format("integer out of range 0..{}", max));
}
// A string or an array of strings.
std::vector<std::string> as_list(const json& v, const std::string& path) {
  // A lone string yields one item, and errors about it use the plain path; array items are named
  // by position, as in "alpn[1]". An empty array is accepted as an empty list.
  if (v.is_string()) return {v.get<std::string>()};
  if (!v.is_array()) type_error(path, v, "string or array of strings");
  std::vector<std::string> out;
  for (size_t i = 0; i < v.size(); ++i) out.push_back(as_string(v[i], index(path, i)));
  return out;
}

// An object whose keys are checked off as they are read; `finish` refuses the rest.
class Obj {
 public:
  // The error uses path_ because the parameter has already been moved from.
  Obj(const json& j, std::string path) : j_(j), path_(std::move(path)) {
    if (!j.is_object()) type_error(path_, j, "object");
  }
  // The key is marked as seen even when it is absent, so asking for a field is what makes it
  // allowed. A field given as null is present: the pointer is not null, and the type check then
  // refuses the value.
  const json* get(std::string_view key) {
    seen_.emplace(key);
    auto it = j_.find(std::string(key));
    return it == j_.end() ? nullptr : &*it;
  }
  const json& need(std::string_view key) {
    auto* v = get(key);
    if (!v) decode_error(path_, fmt::format("missing field \"{}\"", key));
    return *v;
  }
  std::string at(std::string_view key) const { return join(path_, key); }
  std::optional<std::string> str(std::string_view key) {
    auto* v = get(key);
    return v ? std::optional(as_string(*v, at(key))) : std::nullopt;
  }
  std::string need_str(std::string_view key) { return as_string(need(key), at(key)); }
  std::optional<bool> boolean(std::string_view key) {
    auto* v = get(key);
    return v ? std::optional(as_bool(*v, at(key))) : std::nullopt;
  }
  std::optional<uint64_t> uint(std::string_view key, uint64_t max) {
    auto* v = get(key);
    return v ? std::optional(as_uint(*v, at(key), max)) : std::nullopt;
  }
  // Call this after all the fields have been asked for, or a valid one is reported as unknown. It
  // also refuses fields that belong to another type, such as "flow" on a trojan outbound, since
  // that branch never asks for them.
  void finish() const {
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      if (!seen_.count(it.key())) decode_error(path_, fmt::format("unknown field \"{}\"", it.key()));
    }
  }
  const std::string& path() const { return path_; }

 private:
  // Refers into the parsed document, which parse_config keeps alive while the readers run.
  const json& j_;
  std::string path_;
  std::set<std::string, std::less<>> seen_;
};

bool one_of(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A UUID as the engine reads TUIC's: 32 hex digits, the hyphenated form, either
// of them in braces, or the hyphenated or plain form after "urn:uuid:".
bool valid_uuid(std::string_view s) {
  // The sizes are 32 or 36 plus two braces, or plus the nine characters of the prefix. The forms
  // do not combine: a braced UUID after the prefix has 43 or 47 characters and is refused.
  if ((s.size() == 34 || s.size() == 38) && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
  } else if ((s.size() == 41 || s.size() == 45) && s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
  }
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), is_hex);
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The hyphens part groups of 8, 4, 4, 4 and 12 digits.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

bool is_base64_symbol(char c, bool url_safe) {
  // The cast is needed because isalnum is undefined for a negative char.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return url_safe ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

// The Reality key as the engine reads it: URL-safe Base64 without padding of
// 32 bytes (43 symbols).
void check_reality_key(std::string_view key, const std::string& path) {
  // Symbols are checked before the length, so a 43-symbol key with a "=" added is reported as
  // illegal data at byte 43 rather than as a wrong size.
  for (size_t i = 0; i < key.size(); ++i) {
    if (!is_base64_symbol(key[i], true)) {
      init_error(path, fmt::format("decode public_key: illegal base64 data at input byte {}", i));
    }
  }
  if (key.size() != 43) init_error(path, "invalid public_key");
}

// Decoded length of standard Base64 as the engine decodes a 2022 key (padding
// required, unused low bits ignored); -1 when malformed.
long base64_length(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return -1;
  size_t pad = 0;
  // At most two padding signs are removed; a third stays in the text and fails the symbol check
  // below.
  while (pad < 2 && s.ends_with('=')) {
    s.remove_suffix(1);
    ++pad;
  }
  for (char c : s) {
    if (!is_base64_symbol(c, false)) return -1;
  }
  // With 22 symbols and "==", 24 / 4 * 3 - 2 gives 16 bytes. With 43 symbols and "=", 44 / 4 * 3 -
  // 1 gives 32.
  return static_cast<long>((s.size() + pad) / 4 * 3 - pad);
}

// A "2022-blake3-..." password is one or more ":"-separated Base64 keys of the
// method's key length.
void check_2022_password(std::string_view method, std::string_view password, const std::string& path) {
  // Among the accepted 2022 methods, only the AES-128 one takes a 16-byte key.
  const long want = method == "2022-blake3-aes-128-gcm" ? 16 : 32;
  size_t start = 0;
  for (;;) {
    // The part after the last colon is checked too, so a trailing ":" leaves an empty key, which
    // base64_length reports as malformed.
    auto end = password.find(':', start);
    auto key = password.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const long got = base64_length(key);
    if (got < 0) init_error(path, "decode psk: illegal base64 data");
    if (got != want) init_error(path, fmt::format("bad key length, required {}, got {}", want, got));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// The comparison is exact, so "Chrome" is refused. An empty name is handled by the caller, which
// treats it as not given.
bool known_fingerprint(std::string_view name) {
  return one_of(
      name, {"chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq", "chrome_pq_psk",
             "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized"});
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

IpAddr loopback_listen(const std::string& text, const std::string& path) {
  auto ip = IpAddr::parse(text);
  if (!ip) init_error(path, fmt::format("invalid address \"{}\"", text));
  if (!ip->is_loopback()) init_error(path, "this engine listens on loopback addresses only");
  return *ip;
}

// Checks the block without returning anything. The checks do not depend on "enabled": a bad
// fingerprint or a malformed key is refused even in a block that is switched off.
void read_tls(const json& v, const std::string& path) {
  Obj o(v, path);
  o.boolean("enabled");
  o.str("server_name");
  if (auto* a = o.get("alpn")) as_list(*a, o.at("alpn"));
  // Read before "reality", whose check needs it. It stays false when the "utls" block is absent or
  // does not say "enabled".
  bool utls = false;
  if (auto* u = o.get("utls")) {
    Obj uo(*u, o.at("utls"));
    utls = uo.boolean("enabled").value_or(false);
    auto fingerprint = uo.str("fingerprint");
    // Unknown fields are refused before the values are judged, so a misspelt key is reported ahead
    // of a bad fingerprint.
    uo.finish();
    if (fingerprint && !fingerprint->empty() && !known_fingerprint(*fingerprint)) {
      init_error(uo.at("fingerprint"), fmt::format("unknown uTLS fingerprint: {}", *fingerprint));
    }
  }
  if (auto* r = o.get("reality")) {
    Obj ro(*r, o.at("reality"));
    bool enabled = ro.boolean("enabled").value_or(false);
    auto key = ro.str("public_key");
    auto short_id = ro.str("short_id");
    ro.finish();
    if (enabled && !utls) init_error(o.at("reality"), "uTLS is required by reality client");
    if (enabled && !key) init_error(ro.at("public_key"), "missing Reality public key");
    // An empty key is present but not 43 symbols long, so it is refused as invalid, not as
    // missing.
    if (key) check_reality_key(*key, ro.at("public_key"));
    // The id is up to 8 whole bytes in hex: "ab12" passes, "abc" fails for its odd length, and the
    // empty text passes.
    if (short_id && (short_id->size() > 16 || short_id->size() % 2 != 0 ||
                     !std::all_of(short_id->begin(), short_id->end(), is_hex))) {
      init_error(ro.at("short_id"), "invalid Reality short id");
    }
  }
  o.finish();
}

// Each type allows its own fields, so "service_name" beside "ws" is refused by finish as unknown.
void read_transport(const json& v, const std::string& path) {
  Obj o(v, path);
  auto type = o.need_str("type");
  if (type == "ws") {
    o.str("path");
    if (auto* h = o.get("headers")) {
      // Header names are free, so the object is walked directly instead of through an Obj, which
      // would refuse the names it was not asked for.
      if (!h->is_object()) type_error(o.at("headers"), *h, "object");
      for (auto it = h->begin(); it != h->end(); ++it) as_string(it.value(), join(o.at("headers"), it.key()));
    }
  } else if (type == "grpc") {
    o.str("service_name");
  } else {
    init_error(o.at("type"), fmt::format("unknown transport type \"{}\"", type));
  }
  o.finish();
}

// Keeps the type, tag, server and port. The protocol's own settings are checked here and then
// dropped.
Outbound read_outbound(const json& v, const std::string& path) {
  Obj o(v, path);
  Outbound out;
  out.type = o.need_str("type");
  // Because the tag falls back to the type, two untagged outbounds of one type clash in
  // read_document's duplicate check.
  out.tag = o.str("tag").value_or(out.type);
  if (out.type == "direct" || out.type == "block") {
    // These two types take no field beyond "type" and "tag"; a "server" here is an unknown field.
    o.finish();
    return out;
  }
  static const std::initializer_list<std::string_view> proxies = {"shadowsocks", "vmess", "vless",
                                                                  "trojan",      "tuic",  "hysteria2"};
  if (!one_of(out.type, proxies)) init_error(o.at("type"), fmt::format("unknown outbound type \"{}\"", out.type));
  out.server = o.need_str("server");
  // The limit of 65535 keeps the narrowing to 16 bits exact.
  out.server_port = static_cast<uint16_t>(as_uint(o.need("server_port"), o.at("server_port"), 65535));
  // An empty address and port 0 pass the check as they do the engine's; a
  // connection through them fails when it is made.

  // TUIC's UUID must read as one; VMess and VLESS take any text as the name of
  // a UUID, the empty one included.
  auto need_uuid = [&] {
    auto id = o.need_str("uuid");
    if (out.type == "tuic" && !valid_uuid(id)) init_error(o.at("uuid"), "invalid UUID");
  };
  // Decides two things below: whether TLS is mandatory and whether "transport" is read at all. For
  // tuic and hysteria2 it is not, so finish refuses a "transport" block as an unknown field.
  const bool streams = out.type != "tuic" && out.type != "hysteria2";
  if (out.type == "shadowsocks") {
    auto method = o.need_str("method");
    auto password = o.need_str("password");
    static const std::initializer_list<std::string_view> methods = {"none",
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
                                                                    "xchacha20"};
    if (!one_of(method, methods)) init_error(o.at("method"), fmt::format("unknown method \"{}\"", method));
    // The password field is required even for "none", where it may be empty.
    if (method != "none" && password.empty()) init_error(o.at("password"), "missing password");
    if (method.starts_with("2022-blake3-")) check_2022_password(method, password, o.at("password"));
  } else if (out.type == "vmess") {
    need_uuid();
    // The bound is the largest 32-bit value; the number itself is not kept.
    o.uint("alter_id", 0xffffffffu);
    if (auto sec = o.str("security")) {
      if (!one_of(*sec, {"auto", "none", "zero", "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305"})) {
        init_error(o.at("security"), fmt::format("unknown security \"{}\"", *sec));
      }
    }
  } else if (out.type == "vless") {
    need_uuid();
    // An empty flow passes just as an absent one does.
    if (auto flow = o.str("flow")) {
      if (!flow->empty() && *flow != "xtls-rprx-vision")
        init_error(o.at("flow"), fmt::format("unknown flow \"{}\"", *flow));
    }
  } else if (out.type == "trojan") {
    // The field must be present, though an empty password passes. For tuic and hysteria2 it may be
    // left out.
    o.need_str("password");
  } else if (out.type == "tuic") {
    need_uuid();
    o.str("password");
    if (auto cc = o.str("congestion_control")) {
      if (!one_of(*cc, {"cubic", "new_reno", "bbr"})) {
        init_error(o.at("congestion_control"), fmt::format("unknown congestion control \"{}\"", *cc));
      }
    }
  } else {  // hysteria2
    o.str("password");
    if (auto* obfs = o.get("obfs")) {
      Obj oo(*obfs, o.at("obfs"));
      auto type = oo.need_str("type");
      auto password = oo.str("password");
      oo.finish();
      // This comes before the type check, so an unknown type without a password is reported as a
      // missing password.
      if (!password || password->empty()) init_error(oo.at("password"), "missing obfs password");
      if (type != "salamander" && type != "gecko") {
        init_error(oo.at("type"), fmt::format("unknown obfs type \"{}\"", type));
      }
    }
  }
  // read_tls must run before "enabled" is looked up below. It has then refused a block that is not
  // an object and an "enabled" that is not a boolean, on which the library's value() would throw
  // an error of its own.
  auto* tls = o.get("tls");
  if (tls) read_tls(*tls, o.at("tls"));
  // QUIC protocols have no plain form.
  if (!streams && !(tls && tls->is_object() && tls->value("enabled", false) == true)) {
    init_error(o.at("tls"), "TLS required");
  }
  if (streams) {
    if (auto* t = o.get("transport")) read_transport(*t, o.at("transport"));
  }
  o.finish();
  return out;
}

// Fills the listening address and port for socks and http, or the interface settings for tun. The
// tag falls back to the type, so two untagged inbounds of one type clash in read_document.
Inbound read_inbound(const json& v, const std::string& path) {
  Obj o(v, path);
  Inbound in;
  in.type = o.need_str("type");
  in.tag = o.str("tag").value_or(in.type);
  if (in.type == "socks" || in.type == "http") {
    // The default goes through the same loopback check as a written address.
    in.listen = loopback_listen(o.str("listen").value_or("127.0.0.1"), o.at("listen"));
    in.listen_port = static_cast<uint16_t>(as_uint(o.need("listen_port"), o.at("listen_port"), 65535));
  } else if (in.type == "tun") {
    if (auto* a = o.get("address")) {
      auto list = as_list(*a, o.at("address"));
      for (size_t i = 0; i < list.size(); ++i) {
        auto p = Prefix::parse(list[i]);
        if (!p || list[i].find('/') == std::string::npos) {
          // The position is added only when an array was written; a lone string is named by the
          // field itself.
          init_error(a->is_array() ? index(o.at("address"), i) : o.at("address"),
                     fmt::format("invalid prefix \"{}\"", list[i]));
        }
        in.addresses.push_back(*p);
      }
    }
    // Above 65535 the value is a document error raised by uint; below 576 it is a meaning error
    // raised on the next line.
    in.mtu = static_cast<uint32_t>(o.uint("mtu", 65535).value_or(9000));
    if (in.mtu < 576) init_error(o.at("mtu"), "MTU below 576");
    in.auto_route = o.boolean("auto_route").value_or(false);
    in.strict_route = o.boolean("strict_route").value_or(false);
    in.stack = o.str("stack").value_or("mixed");
    if (!one_of(in.stack, {"system", "gvisor", "mixed"})) {
      init_error(o.at("stack"), fmt::format("unknown stack \"{}\"", in.stack));
    }
    // Catches an absent field and an empty array alike.
    if (in.addresses.empty()) init_error(o.at("address"), "missing address");
  } else {
    init_error(o.at("type"), fmt::format("unknown inbound type \"{}\"", in.type));
  }
  o.finish();
  return in;
}

// Reads one route rule, whose action is "route" when none is given. Whether its outbound exists is
// left to read_document, which holds the list of outbounds.
Rule read_rule(const json& v, const std::string& path) {
  Obj o(v, path);
  Rule r;
  auto action = o.str("action").value_or("route");
  // No other field is asked for here, so "outbound" or a domain beside "sniff" is refused as
  // unknown.
  if (action == "sniff") {
    r.action = Rule::Action::Sniff;
  } else if (action == "hijack-dns") {
    r.action = Rule::Action::HijackDns;
    if (auto* p = o.get("protocol")) {
      // The names are checked but not stored in the rule.
      auto list = as_list(*p, o.at("protocol"));
      for (auto& proto : list) {
        if (!one_of(proto, {"dns", "http", "tls", "quic", "stun", "bittorrent", "dtls", "ssh", "rdp", "ntp"})) {
          init_error(o.at("protocol"), fmt::format("unknown protocol \"{}\"", proto));
        }
      }
    }
  } else if (action == "route") {
    // The action is not assigned in this branch, so the rule keeps the one it starts with. The
    // conditions below are all optional, and a rule with none of them is accepted.
    r.outbound = o.need_str("outbound");
    // The error names the field without the item's position, unlike an invalid prefix below.
    auto no_empty_item = [&](std::string_view key, const std::vector<std::string>& list) {
      for (auto& item : list) {
        if (item.empty()) init_error(o.at(key), fmt::format("{}: empty item is not allowed", key));
      }
    };
    auto domains = [&](std::string_view key, std::vector<std::string>& into) {
      if (auto* d = o.get(key)) {
        auto list = as_list(*d, o.at(key));
        no_empty_item(key, list);
        // Stored in lower case, so "Example.COM" is kept as "example.com".
        for (auto& s : list) into.push_back(lower(s));
      }
    };
    domains("domain", r.domain);
    domains("domain_suffix", r.domain_suffix);
    domains("domain_keyword", r.domain_keyword);
    if (auto* c = o.get("ip_cidr")) {
      auto list = as_list(*c, o.at("ip_cidr"));
      no_empty_item("ip_cidr", list);
      for (size_t i = 0; i < list.size(); ++i) {
        auto p = Prefix::parse(list[i]);
        if (!p) {
          init_error(c->is_array() ? index(o.at("ip_cidr"), i) : o.at("ip_cidr"),
                     fmt::format("invalid prefix \"{}\"", list[i]));
        }
        r.ip_cidr.push_back(*p);
      }
    }
    r.ip_is_private = o.boolean("ip_is_private").value_or(false);
  } else {
    init_error(o.at("action"), fmt::format("unknown rule action \"{}\"", action));
  }
  o.finish();
  return r;
}

// What the later checks need of a server. The detour's path is kept because its outbound can be
// looked up only after the "dns" section is done.
struct DnsServer {
  std::string tag, detour, detour_path;
};

// Reads the sections in the order their references need, whatever order the document has them in.
// The first fault found ends the reading.
Config read_document(const json& doc) {
  Obj root(doc, "");
  Config cfg;
  if (auto* l = root.get("log")) {
    Obj o(*l, "log");
    if (auto level = o.str("level")) {
      if (!parse_level(*level, cfg.level)) init_error(o.at("level"), fmt::format("unknown log level \"{}\"", *level));
    }
    cfg.timestamp = o.boolean("timestamp").value_or(false);
    o.finish();
  }

  // Declared outside the block because the detours and the route's resolver are checked against it
  // further down.
  std::vector<DnsServer> dns_servers;
  std::optional<std::string> dns_final;
  if (auto* d = root.get("dns")) {
    Obj o(*d, "dns");
    dns_final = o.str("final");
    if (auto* s = o.get("servers")) {
      if (!s->is_array()) type_error(o.at("servers"), *s, "array");
      for (size_t i = 0; i < s->size(); ++i) {
        Obj so((*s)[i], index(o.at("servers"), i));
        auto type = so.need_str("type");
        if (!one_of(type, {"udp", "tcp", "local"}))
          init_error(so.at("type"), fmt::format("unknown DNS server type \"{}\"", type));
        DnsServer server;
        server.tag = so.need_str("tag");
        // A "local" server has no address, so "server" and "server_port" are never asked for and
        // finish refuses them.
        if (type != "local") {
          auto address = so.need_str("server");
          if (address.empty()) init_error(so.at("server"), "empty server address");
          so.uint("server_port", 65535);
        }
        if (auto detour = so.str("detour")) {
          server.detour = *detour;
          server.detour_path = so.at("detour");
        }
        so.finish();
        if (std::any_of(dns_servers.begin(), dns_servers.end(), [&](auto& x) { return x.tag == server.tag; })) {
          init_error(so.at("tag"), fmt::format("duplicate DNS server tag \"{}\"", server.tag));
        }
        dns_servers.push_back(server);
      }
    }
    o.finish();
    // Looked up once the whole list is read. With no servers at all, a "final" that is given
    // fails.
    if (dns_final &&
        std::none_of(dns_servers.begin(), dns_servers.end(), [&](auto& x) { return x.tag == *dns_final; })) {
      init_error("dns.final", fmt::format("DNS server not found: \"{}\"", *dns_final));
    }
  }

  if (auto* e = root.get("experimental")) {
    Obj o(*e, "experimental");
    if (auto* c = o.get("clash_api")) {
      Obj co(*c, o.at("clash_api"));
      auto controller = co.str("external_controller");
      auto secret = co.str("secret");
      co.finish();
      // An empty address leaves the control API unset, as an absent one does; the secret must
      // still be a string.
      if (controller && !controller->empty()) {
        auto hp = parse_host_port(*controller);
        // A host and port that parse are not enough: the host must also have yielded an IP
        // address.
        if (!hp || !hp->ip) {
          init_error(co.at("external_controller"), fmt::format("invalid address \"{}\"", *controller));
        }
        if (!hp->ip->is_loopback()) {
          init_error(co.at("external_controller"), "this engine listens on loopback addresses only");
        }
        cfg.control_api = ControlApi{*hp->ip, hp->port, secret.value_or("")};
      }
    }
    o.finish();
  }

  if (auto* i = root.get("inbounds")) {
    if (!i->is_array()) type_error("inbounds", *i, "array");
    for (size_t k = 0; k < i->size(); ++k) {
      auto in = read_inbound((*i)[k], index("inbounds", k));
      // The tag is compared before the tun rule, so two untagged tun inbounds are reported as a
      // duplicate tag "tun".
      for (auto& other : cfg.inbounds) {
        if (other.tag == in.tag)
          init_error(index("inbounds", k) + ".tag", fmt::format("duplicate inbound tag \"{}\"", in.tag));
        if (in.type == "tun" && other.type == "tun") init_error(index("inbounds", k), "more than one tun inbound");
      }
      cfg.inbounds.push_back(std::move(in));
    }
  }

  if (auto* ob = root.get("outbounds")) {
    if (!ob->is_array()) type_error("outbounds", *ob, "array");
    for (size_t k = 0; k < ob->size(); ++k) {
      auto out = read_outbound((*ob)[k], index("outbounds", k));
      // The lookup comes before the outbound is added, or it would find itself.
      if (cfg.outbound(out.tag))
        init_error(index("outbounds", k) + ".tag", fmt::format("duplicate outbound tag \"{}\"", out.tag));
      cfg.outbounds.push_back(std::move(out));
    }
  }
  // An absent or empty list gets one direct outbound. This keeps front() below defined and lets
  // detours and rules name "direct".
  if (cfg.outbounds.empty()) cfg.outbounds.push_back(Outbound{"direct", "direct", "", 0});

  // Outbounds are complete only now. An empty detour counts as none.
  for (auto& server : dns_servers) {
    if (!server.detour.empty() && !cfg.outbound(server.detour)) {
      init_error(server.detour_path, fmt::format("outbound not found: \"{}\"", server.detour));
    }
  }

  // The first outbound is the default, and "final" in the route replaces it.
  cfg.final_outbound = cfg.outbounds.front().tag;
  if (auto* r = root.get("route")) {
    Obj o(*r, "route");
    o.boolean("auto_detect_interface");
    // The resolver is checked against the DNS servers but not stored.
    if (auto resolver = o.str("default_domain_resolver")) {
      if (std::none_of(dns_servers.begin(), dns_servers.end(), [&](auto& x) { return x.tag == *resolver; })) {
        init_error(o.at("default_domain_resolver"), fmt::format("DNS server not found: \"{}\"", *resolver));
      }
    }
    if (auto fin = o.str("final")) {
      if (!cfg.outbound(*fin)) init_error(o.at("final"), fmt::format("outbound not found: \"{}\"", *fin));
      cfg.final_outbound = *fin;
    }
    if (auto* rules = o.get("rules")) {
      if (!rules->is_array()) type_error(o.at("rules"), *rules, "array");
      for (size_t k = 0; k < rules->size(); ++k) {
        auto path = index(o.at("rules"), k);
        auto rule = read_rule((*rules)[k], path);
        // Rules that sniff or hijack DNS have no outbound, so the lookup is limited to route
        // rules.
        if (rule.action == Rule::Action::Route && !cfg.outbound(rule.outbound)) {
          init_error(path + ".outbound", fmt::format("outbound not found: \"{}\"", rule.outbound));
        }
        cfg.rules.push_back(std::move(rule));
      }
    }
    o.finish();
  }
  // Comes last, so a fault inside a known section is reported before an unknown one at the top
  // level.
  root.finish();
  return cfg;
}

// Thrown from inside the library's parser to stop it at once. It is a type of its own so that
// parse_config can tell it from the library's errors.
struct DuplicateKey {
  std::string where;
  std::string key;
};

// Parses with the place of every key tracked, so a key given twice is named
// with its object's path.
json parse_tracking_duplicates(std::string_view text) {
  // One open object or array. An object uses its set of keys and the latest key; an array uses the
  // count of its finished items, which is also the position of the item being read.
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string key;
    size_t index = 0;
  };
  std::vector<Frame> frames;
  auto where = [&] {
    std::string path;
    // The innermost frame is left out because it is the object holding the repeated key, which is
    // reported apart. For {"outbounds":[{"tag":"a","tag":"b"}]} the outer frames give
    // "outbounds[0]"; a repeat at the top level gives an empty path.
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      path = frames[i].object ? join(path, frames[i].key) : fmt::format("{}[{}]", path, frames[i].index);
    }
    return path;
  };
  // Moves an array on to its next position. An object needs no step, since its next key event
  // replaces the name.
  auto child_done = [&] {
    if (!frames.empty() && !frames.back().object) ++frames.back().index;
  };
  auto callback = [&](int, json::parse_event_t event, json& parsed) -> bool {
    switch (event) {
      case json::parse_event_t::object_start: frames.push_back({true, {}, {}, 0}); break;
      case json::parse_event_t::array_start: frames.push_back({false, {}, {}, 0}); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // The closed container is removed first, so that child_done counts it in its parent.
        if (!frames.empty()) frames.pop_back();
        child_done();
        break;
      case json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        // Without this check the library would accept the repeat and keep a single value for the
        // key.
        if (!frames.back().keys.insert(key).second) throw DuplicateKey{where(), key};
        frames.back().key = key;
        break;
      }
      case json::parse_event_t::value: child_done(); break;
    }
    // Returning true keeps the value in the document.
    return true;
  };
  // The two flags turn parse exceptions on and leave comments refused as syntax errors.
  return json::parse(text.begin(), text.end(), callback, true, false);
}

// Counts from 1 and in bytes, so a multi-byte character takes several columns. For "ab\nc" and
// byte 3 the result is row 2, column 1; an offset past the end stops at the end.
std::pair<size_t, size_t> row_column(std::string_view text, size_t byte) {
  size_t row = 1, col = 1;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++row;
      col = 1;
    } else {
      ++col;
    }
  }
  return {row, col};
}

}  // namespace

// Returns null when no outbound has the tag. The pointer goes into the vector, so adding an
// outbound may invalidate it.
const Outbound* Config::outbound(std::string_view tag) const {
  for (auto& o : outbounds) {
    if (o.tag == tag) return &o;
  }
  return nullptr;
}

// At most one can exist in a Config from read_document, which refuses a second. Null means there
// is none.
const Inbound* Config::tun() const {
  for (auto& i : inbounds) {
    if (i.type == "tun") return &i;
  }
  return nullptr;
}

std::expected<Config, std::string> parse_config(std::string_view text, const std::string& path) {
  const std::string decode = fmt::format("decode config at {}", path);
  // Blank text counts as an empty document, which yields the defaults with a single direct
  // outbound.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) text = "{}";
  // Checked by hand because the library skips a byte-order mark silently.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return std::unexpected(fmt::format("{}: row 1, column 1: unexpected byte-order mark", decode));
  }
  json doc;
  try {
    doc = parse_tracking_duplicates(text);
  } catch (const DuplicateKey& d) {
    return std::unexpected(d.where.empty() ? fmt::format("{}: duplicate field \"{}\"", decode, d.key)
                                           : fmt::format("{}: {}: duplicate field \"{}\"", decode, d.where, d.key));
  } catch (const json::parse_error& e) {
    // The library's text ends with the characters it read last; they may be part
    // of a credential, so only the description before them is kept.
    std::string what = e.what();
    auto start = what.find("syntax error");
    std::string description = start == std::string::npos ? "syntax error" : what.substr(start);
    if (auto cut = description.find("; last read"); cut != std::string::npos) description.resize(cut);
    // The library counts the bytes read, so the offending one is one less; the test keeps a count
    // of 0 from wrapping round.
    auto [row, col] = row_column(text, e.byte > 0 ? e.byte - 1 : 0);
    return std::unexpected(fmt::format("{}: row {}, column {}: {}", decode, row, col, description));
  } catch (const std::exception&) {
    // Reached for library errors other than syntax, such as a number like 1e999 that no double can
    // hold. Their text is left out of the message.
    return std::unexpected(fmt::format("{}: invalid JSON document", decode));
  }
  try {
    return read_document(doc);
  } catch (const ConfigError& e) {
    if (e.decode) return std::unexpected(fmt::format("{}: {}", decode, e.message));
    return std::unexpected(e.message);
  }
}

std::expected<Config, std::string> load_config(const std::string& path) {
  // The error side is an errno value; EFBIG gets wording of its own in place of the system's.
  auto text = zentor::read_whole_file(path.c_str(), kMaxConfigSize);
  if (!text) {
    return std::unexpected(fmt::format("read config at {}: {}", path,
                                       text.error() == EFBIG ? "file too large" : std::strerror(text.error())));
  }
  return parse_config(*text, path);
}

}  // namespace engine
