// The configuration dialect the engine reads, and its validation.
//
// The reader is strict: a key the dialect does not know, a key given twice, a
// value of the wrong type, a missing required field, a malformed address or
// prefix and a tag that names nothing are all errors. Error texts name the
// place ("outbounds[0].tls.reality.public_key") and never quote the value of a
// credential (password, uuid, Reality keys, the control-API secret).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"
#include "net.hpp"

namespace engine {

struct Inbound {
  std::string type;  // "socks", "http", "tun"
  std::string tag;
  IpAddr listen;
  uint16_t listen_port = 0;
  // tun only
  std::vector<Prefix> addresses;
  uint32_t mtu = 9000;
  bool auto_route = false;
  bool strict_route = false;
  std::string stack;
};

struct Outbound {
  std::string type;  // "direct", "block", or one of the six proxy types
  std::string tag;
  // proxy types only: the server whose TCP port must answer.
  std::string server;
  uint16_t server_port = 0;
  bool is_proxy() const { return type != "direct" && type != "block"; }
};

struct Rule {
  enum class Action { Route, Sniff, HijackDns } action = Action::Route;
  std::string outbound;                                            // Route only
  std::vector<std::string> domain, domain_suffix, domain_keyword;  // lower case
  std::vector<Prefix> ip_cidr;
  bool ip_is_private = false;
};

struct ControlApi {
  IpAddr host;
  uint16_t port = 0;
  std::string secret;  // empty: no authorisation asked
};

struct Config {
  Level level = Level::Info;
  bool timestamp = false;
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  std::vector<Rule> rules;
  std::string final_outbound;  // always names one of `outbounds`
  std::optional<ControlApi> control_api;

  const Outbound* outbound(std::string_view tag) const;
  const Inbound* tun() const;
};

// Reads and validates the file. An empty file (or one holding only white space)
// is an empty configuration. Errors: "read config at {path}: ...",
// "decode config at {path}: ...", "initialize ...".
std::expected<Config, std::string> load_config(const std::string& path);
std::expected<Config, std::string> parse_config(std::string_view text, const std::string& path);

}  // namespace engine
