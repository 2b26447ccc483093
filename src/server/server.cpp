#include "server/server.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "utils/utf8.hpp"

namespace zentor::server {
namespace {

using json::Ordered;

template <typename T>
Ordered opt(const std::optional<T>& value) {
  if (!value) return nullptr;
  return Ordered(*value);
}

using json::set_opt_flag;
using json::set_opt_text;
using json::set_opt_uint;
using json::set_text;

// Every key of the record, in field order.
constexpr auto kFields = std::to_array<json::Field<Server>>({
    {"id", true, set_text<&Server::id>},
    {"name", true, set_text<&Server::name>},
    {"address", true, set_text<&Server::address>},
    {"port", true, json::set_uint<&Server::port>},
    {"protocol", true, set_text<&Server::protocol>},
    {"subscription_id", false, set_opt_text<&Server::subscription_id>},
    {"uuid", false, set_opt_text<&Server::uuid>},
    {"tls", false, set_opt_flag<&Server::tls>},
    {"transport_type", false, set_opt_text<&Server::transport_type>},
    {"sni", false, set_opt_text<&Server::sni>},
    {"fingerprint", false, set_opt_text<&Server::fingerprint>},
    {"flow", false, set_opt_text<&Server::flow>},
    {"ws_path", false, set_opt_text<&Server::ws_path>},
    {"ws_host", false, set_opt_text<&Server::ws_host>},
    {"grpc_service_name", false, set_opt_text<&Server::grpc_service_name>},
    {"reality_public_key", false, set_opt_text<&Server::reality_public_key>},
    {"reality_short_id", false, set_opt_text<&Server::reality_short_id>},
    {"ping", false, set_opt_uint<&Server::ping>},
    {"url_test_latency", false, set_opt_uint<&Server::url_test_latency>},
    {"status", true, set_text<&Server::status>},
    {"added_at", true, set_text<&Server::added_at>},
    {"favorite", false, json::set_flag<&Server::favorite>},
    {"password", false, set_opt_text<&Server::password>},
    {"method", false, set_opt_text<&Server::method>},
    {"alter_id", false, set_opt_uint<&Server::alter_id>},
    {"vmess_security", false, set_opt_text<&Server::vmess_security>},
    {"obfs_type", false, set_opt_text<&Server::obfs_type>},
    {"obfs_password", false, set_opt_text<&Server::obfs_password>},
    {"congestion_control", false, set_opt_text<&Server::congestion_control>},
});

constexpr auto kStoreFields = std::to_array<json::Field<ServerStore>>({
    {"servers", true, json::set_list<&ServerStore::servers, read_server>},
});

}  // namespace

Ordered to_json(const Server& s) {
  Ordered o = Ordered::object();
  // Appended straight to the object's list of members: the keys are known to
  // be distinct, and the map's own insert would search the members each time.
  auto& members = o.get_ref<Ordered::object_t&>();
  members.reserve(29);
  auto put = [&](const char* key, Ordered value) { members.Container::emplace_back(key, std::move(value)); };
  put("id", s.id);
  put("name", s.name);
  put("address", s.address);
  put("port", s.port);
  put("protocol", s.protocol);
  put("subscription_id", opt(s.subscription_id));
  put("uuid", opt(s.uuid));
  put("tls", opt(s.tls));
  put("transport_type", opt(s.transport_type));
  put("sni", opt(s.sni));
  put("fingerprint", opt(s.fingerprint));
  put("flow", opt(s.flow));
  put("ws_path", opt(s.ws_path));
  put("ws_host", opt(s.ws_host));
  put("grpc_service_name", opt(s.grpc_service_name));
  put("reality_public_key", opt(s.reality_public_key));
  put("reality_short_id", opt(s.reality_short_id));
  put("ping", opt(s.ping));
  put("url_test_latency", opt(s.url_test_latency));
  put("status", s.status);
  put("added_at", s.added_at);
  put("favorite", s.favorite);
  put("password", opt(s.password));
  put("method", opt(s.method));
  put("alter_id", opt(s.alter_id));
  put("vmess_security", opt(s.vmess_security));
  put("obfs_type", opt(s.obfs_type));
  put("obfs_password", opt(s.obfs_password));
  put("congestion_control", opt(s.congestion_control));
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

// The pretty writer's pieces, escaping as the JSON library does with UTF-8
// output: the quote, the backslash, the named control escapes, \u00xx for the
// other control characters, every other byte as it is.
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}
  bool ok() const { return ok_; }

  void key(std::string_view name) {
    out_ += first_ ? "\n      \"" : ",\n      \"";
    first_ = false;
    out_ += name;
    out_ += "\": ";
  }
  void begin() {
    out_ += "{";
    first_ = true;
  }
  void end() { out_ += "\n    }"; }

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
  void value(bool v) { out_ += v ? "true" : "false"; }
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
      out_ += "null";
    }
  }
  template <typename V>
  void field(std::string_view name, const V& v) {
    key(name);
    value(v);
  }

 private:
  std::string& out_;
  bool first_ = true;
  bool ok_ = true;
};

// One server at the depth of the store's list, in field order (as to_json).
void write_server(PrettyWriter& w, const Server& s) {
  w.begin();
  w.field("id", s.id);
  w.field("name", s.name);
  w.field("address", s.address);
  w.field("port", s.port);
  w.field("protocol", s.protocol);
  w.field("subscription_id", s.subscription_id);
  w.field("uuid", s.uuid);
  w.field("tls", s.tls);
  w.field("transport_type", s.transport_type);
  w.field("sni", s.sni);
  w.field("fingerprint", s.fingerprint);
  w.field("flow", s.flow);
  w.field("ws_path", s.ws_path);
  w.field("ws_host", s.ws_host);
  w.field("grpc_service_name", s.grpc_service_name);
  w.field("reality_public_key", s.reality_public_key);
  w.field("reality_short_id", s.reality_short_id);
  w.field("ping", s.ping);
  w.field("url_test_latency", s.url_test_latency);
  w.field("status", s.status);
  w.field("added_at", s.added_at);
  w.field("favorite", s.favorite);
  w.field("password", s.password);
  w.field("method", s.method);
  w.field("alter_id", s.alter_id);
  w.field("vmess_security", s.vmess_security);
  w.field("obfs_type", s.obfs_type);
  w.field("obfs_password", s.obfs_password);
  w.field("congestion_control", s.congestion_control);
  w.end();
}

}  // namespace

std::optional<std::string> pretty_text(const ServerStore& store) {
  if (store.servers.empty()) return std::string("{\n  \"servers\": []\n}");
  std::string out;
  out.reserve(store.servers.size() * 1200 + 32);
  out += "{\n  \"servers\": [";
  PrettyWriter w(out);
  for (std::size_t i = 0; i < store.servers.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    write_server(w, store.servers[i]);
  }
  out += "\n  ]\n}";
  if (!w.ok()) return std::nullopt;
  return out;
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
