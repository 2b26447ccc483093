// Parsed servers in tests: building one, and showing one as text, one line
// per field, so that a failed comparison shows exactly which field differs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "server/links.hpp"

namespace zentor::testing {

// The four fields every parser fills; every optional field absent.
inline server::ParsedServer make_parsed(std::string protocol, std::string address, std::uint16_t port,
                                        std::string name) {
  server::ParsedServer p;
  p.protocol = std::move(protocol);
  p.address = std::move(address);
  p.port = port;
  p.name = std::move(name);
  return p;
}

inline std::string describe(const server::ParsedServer& p) {
  auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("-"); };
  std::string s;
  s += "name=\"" + p.name + "\"\naddress=\"" + p.address + "\"\nport=" + std::to_string(p.port) +
       "\nprotocol=" + p.protocol + "\nuuid=" + opt(p.uuid) + "\ntls=" + (p.tls ? (*p.tls ? "true" : "false") : "-") +
       "\ntransport_type=" + opt(p.transport_type) + "\nsni=" + opt(p.sni) + "\nfingerprint=" + opt(p.fingerprint) +
       "\nflow=" + opt(p.flow) + "\nws_path=" + opt(p.ws_path) + "\nws_host=" + opt(p.ws_host) +
       "\ngrpc=" + opt(p.grpc_service_name) + "\npbk=" + opt(p.reality_public_key) +
       "\nsid=" + opt(p.reality_short_id) + "\npassword=" + opt(p.password) + "\nmethod=" + opt(p.method) +
       "\nvmess_security=" + opt(p.vmess_security) + "\nalter_id=" + (p.alter_id ? std::to_string(*p.alter_id) : "-") +
       "\nobfs_type=" + opt(p.obfs_type) + "\nobfs_password=" + opt(p.obfs_password) +
       "\ncc=" + opt(p.congestion_control) + "\n";
  return s;
}

}  // namespace zentor::testing
