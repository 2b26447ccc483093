// Picks the outbound of a connection: the route rules in order, the first that
// matches wins, else the route's final outbound. "sniff" and "hijack-dns" rules
// never decide a TCP connection.
//
// A rule matches when any of its conditions does (domain: the whole name;
// domain_suffix: the name or a name below it, or with a leading dot only names
// below it; domain_keyword: a part of the name; ip_cidr and ip_is_private: an
// address destination). A rule without conditions matches every connection.
#pragma once

#include "config.hpp"

namespace engine {

const Outbound& select_outbound(const Config& config, const Dest& dest);
bool rule_matches(const Rule& rule, const Dest& dest);

}  // namespace engine
