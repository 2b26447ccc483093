// A network for the feed fetcher in tests: made-up host names answer with
// fixed addresses, and exactly the addresses listed as trusted (by default
// 127.0.0.1, where the tests' servers listen) pass the private-address filter.
// Every other address is judged as in the product, so 127.0.0.2 or 10.0.0.5 in
// a table still count as private. Names not in the table fail to resolve.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "subscription/fetcher.hpp"

namespace zentor::testing {

using HostTable = std::map<std::string, std::vector<std::string>>;

inline std::shared_ptr<const subscription::FetchNetwork> loopback_feed_network(HostTable hosts,
                                                                               std::set<std::string> trusted = {
                                                                                   "127.0.0.1"}) {
  auto network = std::make_shared<subscription::FetchNetwork>();
  network->lookup = [hosts = std::move(hosts)](
                        const std::string& host,
                        std::uint16_t) -> std::expected<std::vector<net::IpAddress>, std::string> {
    auto it = hosts.find(host);
    if (it == hosts.end()) return std::unexpected(std::string("Name or service not known"));
    std::vector<net::IpAddress> out;
    for (const auto& text : it->second) out.push_back(*net::IpAddress::parse(text));
    return out;
  };
  network->is_blocked = [trusted = std::move(trusted)](const net::IpAddress& a) {
    return !trusted.contains(a.to_string()) && subscription::is_private_ip(a);
  };
  return network;
}

}  // namespace zentor::testing
