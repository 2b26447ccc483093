#include "server/server.hpp"

#include <array>
#include <utility>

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

Server read_server(const Ordered& value) { return json::read_struct(value, "Server", kFields); }

ServerStore read_server_store(const Ordered& value) { return json::read_struct(value, "ServerStore", kStoreFields); }

std::expected<Server, std::string> server_from_json(const Ordered& value) {
  return json::read_value<Server>(value, read_server);
}

std::expected<ServerStore, std::string> server_store_from_json(const Ordered& value) {
  return json::read_value<ServerStore>(value, read_server_store);
}

}  // namespace zentor::server
