// The server record and the document of "servers.json".
//
// `Server` is one proxy server; its JSON form (29 keys, always all of them, in
// the order of the members below, absent values as null) is both the form kept
// in "servers.json" and the reply form of every command that returns a server.
// Records are plain values: copying one copies every field.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace zentor::server {

struct Server {
  std::string id;
  std::string name;
  std::string address;
  std::uint16_t port = 0;
  std::string protocol;  // "vless", "vmess", "ss", "trojan", "tuic", "hysteria2"; not checked here
  std::optional<std::string> subscription_id;
  std::optional<std::string> uuid;
  std::optional<bool> tls;
  std::optional<std::string> transport_type;
  std::optional<std::string> sni;
  std::optional<std::string> fingerprint;
  std::optional<std::string> flow;
  std::optional<std::string> ws_path;
  std::optional<std::string> ws_host;
  std::optional<std::string> grpc_service_name;
  std::optional<std::string> reality_public_key;
  std::optional<std::string> reality_short_id;
  std::optional<std::uint64_t> ping;              // ms, last direct probe
  std::optional<std::uint64_t> url_test_latency;  // ms, last successful URL test
  std::string status;                             // "available" or "unavailable"; any text is kept
  std::string added_at;                           // RFC 3339 UTC; never parsed
  bool favorite = false;
  std::optional<std::string> password;
  std::optional<std::string> method;
  std::optional<std::uint32_t> alter_id;
  std::optional<std::string> vmess_security;
  std::optional<std::string> obfs_type;
  std::optional<std::string> obfs_password;
  std::optional<std::string> congestion_control;

  bool operator==(const Server&) const = default;
};

struct ServerStore {
  std::vector<Server> servers;  // stored order: new servers at the end

  bool operator==(const ServerStore&) const = default;
};

// A server's port is 1-65535 wherever a server is stored or parsed: port 0
// names no endpoint (a connect would "succeed" against nothing). Fails with
// "invalid port number" for 0.
std::expected<void, std::string> check_port(std::uint16_t port);

// All 29 keys in field order; none as null.
json::Ordered to_json(const Server& server);
// {"servers": [...]} in stored order.
json::Ordered to_json(const ServerStore& store);

// The document as the store file holds it: byte for byte what
// json::pretty(to_json(store)) gives, written straight into one string with no
// JSON tree in between (a tree of thousands of servers costs far more time and
// memory than the text). None when some text is not valid UTF-8: the tree's
// writer then reports the error.
std::optional<std::string> pretty_text(const ServerStore& store);
// The same text in pieces of a few hundred kilobytes, each handed to `put` as
// it is made, so that a large store is written without holding its whole
// text. False when `put` refused a piece or some text is not UTF-8 (pieces
// before it may have been handed over).
bool pretty_pieces(const ServerStore& store, const std::function<bool(std::string_view)>& put);
// The servers as one JSON array in compact form, as replies carry it: byte for
// byte what json::compact of their to_json values gives. None as above.
std::optional<std::string> compact_text(std::span<const Server> servers);

// Reads a server from a JSON object. Keys may come in any order; unknown keys
// are skipped; a value of the wrong type fails with the reader's
// "invalid type: ..., expected ..." / "invalid value: ..." text at the first
// such key in document order; then the first missing required key, in the order
// id, name, address, port, protocol, status, added_at, fails with
// "missing field `{}`". An absent `favorite` reads as false, null for it fails.
// Duplicate keys are refused by the strict parser before a value gets here.
std::expected<Server, std::string> server_from_json(const json::Ordered& value);
// The document: an object with the required key "servers" (other keys
// skipped); any record that fails fails the whole document.
std::expected<ServerStore, std::string> server_store_from_json(const json::Ordered& value);

// The document read from the text of a store file straight into records, with
// no JSON tree in between, when the text is a document as the store writes it
// (any white space, the fields in any order); none for anything else, which
// the readers above then read or refuse with their messages. It never gives
// a document they would not: the same records, or none.
std::optional<ServerStore> read_server_store_text(std::string_view text);

// The same readers for use inside another record's reader: they throw
// json::ReadError with the message instead of returning it.
Server read_server(const json::Ordered& value);
ServerStore read_server_store(const json::Ordered& value);

}  // namespace zentor::server
