// A stored server record for tests that build engine documents from one.
#pragma once

#include <string>
#include <utility>

#include "server/server.hpp"

namespace zentor::testing {

// Name "Test", proxy.example.com:443, every optional field absent.
inline server::Server make_server(std::string protocol) {
  server::Server s;
  s.id = "id-1";
  s.name = "Test";
  s.address = "proxy.example.com";
  s.port = 443;
  s.protocol = std::move(protocol);
  s.status = "available";
  s.added_at = "2026-01-01T00:00:00+00:00";
  return s;
}

// The same, then changed by `change(server)`.
template <typename F>
server::Server make_server(std::string protocol, F&& change) {
  auto s = make_server(std::move(protocol));
  change(s);
  return s;
}

}  // namespace zentor::testing
