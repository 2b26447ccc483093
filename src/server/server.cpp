#include "server/server.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "utils/memory.hpp"
#include "utils/url.hpp"
#include "utils/utf8.hpp"

namespace zentor::server {
namespace {

using json::Ordered;

template <typename T>
Ordered as_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return Ordered(*value);
}
template <typename T>
Ordered as_json(const T& value) {
  return Ordered(value);
}

// Every stored field of a server, in the order of its record: the one list
// that the JSON value and the straight text writer both follow.
template <typename F>
void for_each_field(const Server& s, F&& f) {
  f("id", s.id);
  f("name", s.name);
  f("address", s.address);
  f("port", s.port);
  f("protocol", s.protocol);
  f("subscription_id", s.subscription_id);
  f("uuid", s.uuid);
  f("tls", s.tls);
  f("transport_type", s.transport_type);
  f("sni", s.sni);
  f("fingerprint", s.fingerprint);
  f("flow", s.flow);
  f("ws_path", s.ws_path);
  f("ws_host", s.ws_host);
  f("grpc_service_name", s.grpc_service_name);
  f("reality_public_key", s.reality_public_key);
  f("reality_short_id", s.reality_short_id);
  f("ping", s.ping);
  f("url_test_latency", s.url_test_latency);
  f("status", s.status);
  f("added_at", s.added_at);
  f("favorite", s.favorite);
  f("password", s.password);
  f("method", s.method);
  f("alter_id", s.alter_id);
  f("vmess_security", s.vmess_security);
  f("obfs_type", s.obfs_type);
  f("obfs_password", s.obfs_password);
  f("congestion_control", s.congestion_control);
}

using json::assign_scalar;
using json::set_opt_flag;
using json::set_opt_text;
using json::set_opt_uint;
using json::set_text;

// Every key of the record, in field order.
constexpr auto kFields = std::to_array<json::Field<Server>>({
    {"id", true, set_text<&Server::id>, assign_scalar<&Server::id>},
    {"name", true, set_text<&Server::name>, assign_scalar<&Server::name>},
    {"address", true, set_text<&Server::address>, assign_scalar<&Server::address>},
    {"port", true, json::set_uint<&Server::port>, assign_scalar<&Server::port>},
    {"protocol", true, set_text<&Server::protocol>, assign_scalar<&Server::protocol>},
    {"subscription_id", false, set_opt_text<&Server::subscription_id>, assign_scalar<&Server::subscription_id>},
    {"uuid", false, set_opt_text<&Server::uuid>, assign_scalar<&Server::uuid>},
    {"tls", false, set_opt_flag<&Server::tls>, assign_scalar<&Server::tls>},
    {"transport_type", false, set_opt_text<&Server::transport_type>, assign_scalar<&Server::transport_type>},
    {"sni", false, set_opt_text<&Server::sni>, assign_scalar<&Server::sni>},
    {"fingerprint", false, set_opt_text<&Server::fingerprint>, assign_scalar<&Server::fingerprint>},
    {"flow", false, set_opt_text<&Server::flow>, assign_scalar<&Server::flow>},
    {"ws_path", false, set_opt_text<&Server::ws_path>, assign_scalar<&Server::ws_path>},
    {"ws_host", false, set_opt_text<&Server::ws_host>, assign_scalar<&Server::ws_host>},
    {"grpc_service_name", false, set_opt_text<&Server::grpc_service_name>, assign_scalar<&Server::grpc_service_name>},
    {"reality_public_key", false, set_opt_text<&Server::reality_public_key>,
     assign_scalar<&Server::reality_public_key>},
    {"reality_short_id", false, set_opt_text<&Server::reality_short_id>, assign_scalar<&Server::reality_short_id>},
    {"ping", false, set_opt_uint<&Server::ping>, assign_scalar<&Server::ping>},
    {"url_test_latency", false, set_opt_uint<&Server::url_test_latency>, assign_scalar<&Server::url_test_latency>},
    {"status", true, set_text<&Server::status>, assign_scalar<&Server::status>},
    {"added_at", true, set_text<&Server::added_at>, assign_scalar<&Server::added_at>},
    {"favorite", false, json::set_flag<&Server::favorite>, assign_scalar<&Server::favorite>},
    {"password", false, set_opt_text<&Server::password>, assign_scalar<&Server::password>},
    {"method", false, set_opt_text<&Server::method>, assign_scalar<&Server::method>},
    {"alter_id", false, set_opt_uint<&Server::alter_id>, assign_scalar<&Server::alter_id>},
    {"vmess_security", false, set_opt_text<&Server::vmess_security>, assign_scalar<&Server::vmess_security>},
    {"obfs_type", false, set_opt_text<&Server::obfs_type>, assign_scalar<&Server::obfs_type>},
    {"obfs_password", false, set_opt_text<&Server::obfs_password>, assign_scalar<&Server::obfs_password>},
    {"congestion_control", false, set_opt_text<&Server::congestion_control>,
     assign_scalar<&Server::congestion_control>},
});

constexpr auto kStoreFields = std::to_array<json::Field<ServerStore>>({
    {"servers", true, json::set_list<&ServerStore::servers, read_server>},
});

}  // namespace

std::expected<void, std::string> check_port(std::uint16_t port) {
  if (port == 0) return std::unexpected(std::string(url::kInvalidPortNumber));
  return {};
}

Ordered to_json(const Server& s) {
  Ordered o = Ordered::object();
  // Appended straight to the object's list of members: the keys are known to
  // be distinct, and the map's own insert would search the members each time.
  auto& members = o.get_ref<Ordered::object_t&>();
  members.reserve(29);
  auto put = [&](const char* key, Ordered value) { members.Container::emplace_back(key, std::move(value)); };
  for_each_field(s, [&](const char* key, const auto& v) { put(key, as_json(v)); });
  return o;
}

Ordered to_json(const ServerStore& store) {
  Ordered list = Ordered::array();
  for (const auto& s : store.servers) list.push_back(to_json(s));
  Ordered o = Ordered::object();
  o["servers"] = std::move(list);
  return o;
}

namespace {

using namespace std::string_view_literals;

// The JSON writer's pieces for server records, escaping as the JSON library
// does with UTF-8 output: the quote, the backslash, the named control escapes,
// \u00xx for the other control characters, every other byte as it is. Records
// are laid out as in the store file (pretty, at the depth of its list) or with
// no white space at all (compact, as replies go out).
class RecordWriter {
 public:
  enum class Layout { Pretty, Compact };
  RecordWriter(std::string& out, Layout layout) : out_(out), pretty_(layout == Layout::Pretty) {}
  bool ok() const { return ok_; }

  void key(std::string_view name) {
    if (pretty_) {
      out_ += first_ ? "\n      \""sv : ",\n      \""sv;
    } else {
      out_ += first_ ? "\""sv : ",\""sv;
    }
    first_ = false;
    out_ += name;
    out_ += pretty_ ? "\": "sv : "\":"sv;
  }
  void begin() {
    out_ += "{";
    first_ = true;
  }
  void end() { out_ += pretty_ ? "\n    }"sv : "}"sv; }

  void text(std::string_view value) {
    out_ += '"';
    std::size_t plain = 0;
    unsigned char seen = 0;  // any byte above 0x7F calls for the UTF-8 check
    for (std::size_t i = 0; i < value.size(); ++i) {
      const auto c = static_cast<unsigned char>(value[i]);
      seen |= c;
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(value.data() + plain, i - plain);
      plain = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(escape, sizeof escape);
        }
      }
    }
    out_.append(value.data() + plain, value.size() - plain);
    out_ += '"';
    if ((seen & 0x80) != 0 && !utf8::is_valid(value)) ok_ = false;  // the whole text is then void
  }
  void value(std::string_view v) { text(v); }
  void value(bool v) { out_ += v ? "true"sv : "false"sv; }
  template <std::unsigned_integral N>
  void value(N v) {
    char digits[24];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  }
  template <typename V>
  void value(const std::optional<V>& v) {
    if (v) {
      value(*v);
    } else {
      out_ += "null"sv;
    }
  }
  template <typename V>
  void field(std::string_view name, const V& v) {
    key(name);
    value(v);
  }

 private:
  std::string& out_;
  bool pretty_;
  bool first_ = true;
  bool ok_ = true;
};

void write_server(RecordWriter& w, const Server& s) {
  w.begin();
  for_each_field(s, [&](std::string_view name, const auto& v) { w.field(name, v); });
  w.end();
}

}  // namespace

std::optional<std::string> pretty_text(const ServerStore& store) {
  std::string out;
  out.reserve(store.servers.size() * 1200 + 32);
  memory::prefer_huge_pages(out.data(), out.capacity());
  if (!pretty_pieces(store, [&](std::string_view piece) { return out += piece, true; })) return std::nullopt;
  return out;
}

bool pretty_pieces(const ServerStore& store, const std::function<bool(std::string_view)>& put) {
  if (store.servers.empty()) return put("{\n  \"servers\": []\n}");
  static constexpr std::size_t kPiece = 256 * 1024;
  std::string out;
  out.reserve(kPiece + 16 * 1024);
  out += "{\n  \"servers\": [";
  RecordWriter w(out, RecordWriter::Layout::Pretty);
  for (std::size_t i = 0; i < store.servers.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    write_server(w, store.servers[i]);
    if (out.size() < kPiece) continue;
    if (!w.ok() || !put(out)) return false;
    out.clear();
  }
  out += "\n  ]\n}";
  return w.ok() && put(out);
}

std::optional<std::string> compact_text(std::span<const Server> servers) {
  std::string out;
  out.reserve(servers.size() * 900 + 2);
  memory::prefer_huge_pages(out.data(), out.capacity());
  out += '[';
  RecordWriter w(out, RecordWriter::Layout::Compact);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i != 0) out += ',';
    write_server(w, servers[i]);
  }
  out += ']';
  if (!w.ok()) return std::nullopt;
  return out;
}

namespace {

static_assert(kFields.size() <= 32);
// The fields every record must have, one bit each by place in kFields.
constexpr std::uint32_t kRequired = [] {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (kFields[i].required) mask |= std::uint32_t{1} << i;
  }
  return mask;
}();

// Reads the store file's events straight into records, for the documents the
// store writes: the root object holding the one key "servers", a list of
// objects whose keys are all record fields, none twice, each with a scalar
// that its field assigns, every required field present. It refuses anything
// else (an unknown key included) at once, which leaves the text to the
// document reader and its messages.
class StoreEvents final : public nlohmann::json_sax<Ordered> {
 public:
  explicit StoreEvents(std::size_t text_size) {
    // A record of the store file takes well over 400 bytes, so this is room
    // enough; room never written costs no memory.
    store_.servers.reserve(text_size / 400 + 1);
    memory::prefer_huge_pages(store_.servers.data(), store_.servers.capacity() * sizeof(Server));
  }

  bool complete() const { return depth_ == Depth::Done; }
  ServerStore take() {
    auto& servers = store_.servers;
    memory::release_unused(servers.data(), servers.size() * sizeof(Server), servers.capacity() * sizeof(Server));
    return std::move(store_);
  }

  bool null() override { return scalar({json::Scalar::Kind::Null}); }
  bool boolean(bool v) override { return scalar({json::Scalar::Kind::Boolean, v}); }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t v) override { return scalar({json::Scalar::Kind::Unsigned, false, v}); }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& v) override { return scalar({json::Scalar::Kind::String, false, 0, v}); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (depth_ == Depth::Before) {
      depth_ = Depth::Root;
      return true;
    }
    if (depth_ != Depth::List) return false;
    store_.servers.emplace_back();
    seen_ = 0;
    next_ = 0;
    depth_ = Depth::Record;
    return true;
  }
  bool end_object() override {
    if (depth_ == Depth::Root) {
      depth_ = list_read_ ? Depth::Done : Depth::Failed;
      return list_read_;
    }
    if (depth_ != Depth::Record || (seen_ & kRequired) != kRequired) return false;
    depth_ = Depth::List;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ != Depth::Root || !list_key_ || list_read_) return false;
    depth_ = Depth::List;
    return true;
  }
  bool end_array() override {
    if (depth_ != Depth::List) return false;
    depth_ = Depth::Root;
    list_key_ = false;
    list_read_ = true;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == Depth::Root) {
      list_key_ = name == "servers" && !list_read_;
      return list_key_;
    }
    if (depth_ != Depth::Record) return false;
    // The store writes the fields in table order: try the next one first.
    std::size_t at = next_ < kFields.size() && kFields[next_].key == name ? next_ : kFields.size();
    for (std::size_t i = 0; at == kFields.size() && i < kFields.size(); ++i) {
      if (kFields[i].key == name) at = i;
    }
    if (at == kFields.size() || (seen_ & bit(at)) != 0) return false;
    seen_ |= bit(at);
    field_ = at;
    next_ = at + 1;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Depth { Before, Root, List, Record, Done, Failed };
  static constexpr std::uint32_t bit(std::size_t i) { return std::uint32_t{1} << i; }

  bool scalar(const json::Scalar& value) {
    return depth_ == Depth::Record && kFields[field_].assign(store_.servers.back(), value);
  }

  ServerStore store_;
  Depth depth_ = Depth::Before;
  bool list_key_ = false;   // the root key read last is "servers"
  bool list_read_ = false;  // the list has been read
  std::uint32_t seen_ = 0;  // fields of the current record so far
  std::size_t field_ = 0;   // the field whose value comes next
  std::size_t next_ = 0;    // the field expected after it
};

}  // namespace

std::optional<ServerStore> read_server_store_text(std::string_view text) {
  StoreEvents events(text.size());
  if (json::quick_sax_parse(text, events) != std::optional<bool>(true) || !events.complete()) return std::nullopt;
  return events.take();
}

Server read_server(const Ordered& value) { return json::read_struct(value, "Server", kFields); }

ServerStore read_server_store(const Ordered& value) { return json::read_struct(value, "ServerStore", kStoreFields); }

std::expected<Server, std::string> server_from_json(const Ordered& value) {
  return json::read_value<Server>(value, read_server);
}

std::expected<ServerStore, std::string> server_store_from_json(const Ordered& value) {
  return json::read_value<ServerStore>(value, read_server_store);
}

}  // namespace zentor::server
