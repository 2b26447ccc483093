/*
 * Chooses an outbound by testing a destination against the configured rules in turn, where
 * select_outbound walks the list and rule_matches judges a single rule.
 */
#include "route.hpp"

namespace engine {

bool rule_matches(const Rule& rule, const Dest& dest) {
  bool any_condition = !rule.domain.empty() || !rule.domain_suffix.empty() || !rule.domain_keyword.empty() ||
                       !rule.ip_cidr.empty() || rule.ip_is_private;
  if (!any_condition) return true;
  // Address destinations are settled in this block, so a rule holding just domain conditions does
  // not match them.
  if (dest.ip) {
    if (rule.ip_is_private && dest.ip->is_private()) return true;
    for (auto& p : rule.ip_cidr) {
      if (p.contains(*dest.ip)) return true;
    }
    return false;
  }
  const std::string& name = dest.host;
  for (auto& d : rule.domain) {
    if (name == d) return true;
  }
  for (auto& s : rule.domain_suffix) {
    if (s.empty()) continue;
    // For suffix "example.com", "a.example.com" passes because a dot precedes the suffix;
    // "badexample.com" has "d" there and fails.
    if (s.front() == '.') {
      if (name.size() > s.size() && name.ends_with(s)) return true;
    } else if (name == s || (name.size() > s.size() && name.ends_with(s) && name[name.size() - s.size() - 1] == '.')) {
      return true;
    }
  }
  for (auto& k : rule.domain_keyword) {
    if (name.find(k) != std::string::npos) return true;
  }
  return false;
}

const Outbound& select_outbound(const Config& config, const Dest& dest) {
  for (auto& rule : config.rules) {
    if (rule.action != Rule::Action::Route) continue;
    if (rule_matches(rule, dest)) return *config.outbound(rule.outbound);
  }
  return *config.outbound(config.final_outbound);
}

}  // namespace engine
