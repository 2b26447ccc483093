#include "server/server.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace zentor::server {
namespace {

using json::Ordered;

template <typename T>
Ordered opt(const std::optional<T>& value) {
  if (!value) return nullptr;
  return Ordered(*value);
}

using FieldReader = void (*)(Server&, const Ordered&);

struct Field {
  std::string_view key;
  FieldReader read;
};

#define ZENTOR_TEXT(name) \
  Field { #name, [](Server& s, const Ordered& v) { s.name = json::as_string(v); } }
#define ZENTOR_OPT_TEXT(name) \
  Field { #name, [](Server& s, const Ordered& v) { s.name = json::as_opt_string(v); } }

// Every key of the record, in field order.
const std::array<Field, 29> kFields = {{
    ZENTOR_TEXT(id),
    ZENTOR_TEXT(name),
    ZENTOR_TEXT(address),
    {"port", [](Server& s, const Ordered& v) { s.port = json::as_uint<std::uint16_t>(v, "u16"); }},
    ZENTOR_TEXT(protocol),
    ZENTOR_OPT_TEXT(subscription_id),
    ZENTOR_OPT_TEXT(uuid),
    {"tls", [](Server& s, const Ordered& v) { s.tls = v.is_null() ? std::nullopt : std::optional(json::as_bool(v)); }},
    ZENTOR_OPT_TEXT(transport_type),
    ZENTOR_OPT_TEXT(sni),
    ZENTOR_OPT_TEXT(fingerprint),
    ZENTOR_OPT_TEXT(flow),
    ZENTOR_OPT_TEXT(ws_path),
    ZENTOR_OPT_TEXT(ws_host),
    ZENTOR_OPT_TEXT(grpc_service_name),
    ZENTOR_OPT_TEXT(reality_public_key),
    ZENTOR_OPT_TEXT(reality_short_id),
    {"ping", [](Server& s, const Ordered& v) { s.ping = json::as_opt_uint<std::uint64_t>(v, "u64"); }},
    {"url_test_latency",
     [](Server& s, const Ordered& v) { s.url_test_latency = json::as_opt_uint<std::uint64_t>(v, "u64"); }},
    ZENTOR_TEXT(status),
    ZENTOR_TEXT(added_at),
    {"favorite", [](Server& s, const Ordered& v) { s.favorite = json::as_bool(v); }},
    ZENTOR_OPT_TEXT(password),
    ZENTOR_OPT_TEXT(method),
    {"alter_id", [](Server& s, const Ordered& v) { s.alter_id = json::as_opt_uint<std::uint32_t>(v, "u32"); }},
    ZENTOR_OPT_TEXT(vmess_security),
    ZENTOR_OPT_TEXT(obfs_type),
    ZENTOR_OPT_TEXT(obfs_password),
    ZENTOR_OPT_TEXT(congestion_control),
}};

#undef ZENTOR_TEXT
#undef ZENTOR_OPT_TEXT

// Required keys as indexes into kFields, in the order they are checked.
constexpr std::array<std::size_t, 7> kRequired = {0, 1, 2, 3, 4, 19, 20};

}  // namespace

Ordered to_json(const Server& s) {
  Ordered o = Ordered::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["address"] = s.address;
  o["port"] = s.port;
  o["protocol"] = s.protocol;
  o["subscription_id"] = opt(s.subscription_id);
  o["uuid"] = opt(s.uuid);
  o["tls"] = opt(s.tls);
  o["transport_type"] = opt(s.transport_type);
  o["sni"] = opt(s.sni);
  o["fingerprint"] = opt(s.fingerprint);
  o["flow"] = opt(s.flow);
  o["ws_path"] = opt(s.ws_path);
  o["ws_host"] = opt(s.ws_host);
  o["grpc_service_name"] = opt(s.grpc_service_name);
  o["reality_public_key"] = opt(s.reality_public_key);
  o["reality_short_id"] = opt(s.reality_short_id);
  o["ping"] = opt(s.ping);
  o["url_test_latency"] = opt(s.url_test_latency);
  o["status"] = s.status;
  o["added_at"] = s.added_at;
  o["favorite"] = s.favorite;
  o["password"] = opt(s.password);
  o["method"] = opt(s.method);
  o["alter_id"] = opt(s.alter_id);
  o["vmess_security"] = opt(s.vmess_security);
  o["obfs_type"] = opt(s.obfs_type);
  o["obfs_password"] = opt(s.obfs_password);
  o["congestion_control"] = opt(s.congestion_control);
  return o;
}

Ordered to_json(const ServerStore& store) {
  Ordered list = Ordered::array();
  for (const auto& s : store.servers) list.push_back(to_json(s));
  Ordered o = Ordered::object();
  o["servers"] = std::move(list);
  return o;
}

Server read_server(const Ordered& value) {
  json::as_object(value, "Server");
  Server s;
  std::array<bool, kFields.size()> seen{};
  for (const auto& [key, v] : value.items()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].key == key) {
        kFields[i].read(s, v);
        seen[i] = true;
        break;
      }
    }
  }
  for (auto i : kRequired) {
    if (!seen[i]) json::missing_field(kFields[i].key);
  }
  return s;
}

ServerStore read_server_store(const Ordered& value) {
  json::as_object(value, "ServerStore");
  auto it = value.find("servers");
  if (it == value.end()) json::missing_field("servers");
  ServerStore store;
  const auto& list = json::as_array(*it);
  store.servers.reserve(list.size());
  for (const auto& item : list) store.servers.push_back(read_server(item));
  return store;
}

std::expected<Server, std::string> server_from_json(const Ordered& value) {
  return json::read_value<Server>(value, read_server);
}

std::expected<ServerStore, std::string> server_store_from_json(const Ordered& value) {
  return json::read_value<ServerStore>(value, read_server_store);
}

}  // namespace zentor::server
