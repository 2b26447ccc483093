/*
 * Builds the fixed preset rule sets in memory from literals. A small helper makes each rule with
 * conditions of a single type, and the presets are appended one after another to a list that the
 * caller owns. No state is changed between calls, so callers may modify or move from what they
 * get, as find_preset does.
 */
#include "routing/presets.hpp"

#include <initializer_list>

namespace zentor::routing {
namespace {

RoutingRule rule(const char* id, const char* name, RuleAction action, ConditionType type,
                 std::initializer_list<const char*> values) {
  // conditions and preset_id are left at their defaults, empty and none; activate_preset fills in
  // preset_id on its own copies.
  RoutingRule r{.id = id, .name = name, .enabled = true, .action = action};
  for (const char* v : values) r.conditions.push_back({type, v});
  return r;
}

// Shared by two presets, so an edit here changes both. The underlying array lives as long as this
// namespace-scope list; passing the list by value copies only a handle to it.
const std::initializer_list<const char*> kPrivateRanges = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                           "127.0.0.0/8"};

}  // namespace

std::vector<PresetRuleset> get_preset_rulesets() {
  std::vector<PresetRuleset> presets;

  // apply_preset stores these rule ids unchanged, so they must be unique within a preset:
  // update_rule changes just the first match, while delete_rule removes every match.
  presets.push_back({
      .id = "china-direct",
      .name = "China Direct",
      .description = "Route Chinese domains and IPs directly, everything else through proxy",
      .rules =
          {
              rule("cn-private-ip", "Private IPs \u2192 Direct", RuleAction::Direct, ConditionType::IpCidr,
                   kPrivateRanges),
              rule("cn-domains", "Chinese domains \u2192 Direct", RuleAction::Direct, ConditionType::DomainSuffix,
                   {".cn", ".com.cn", ".net.cn", ".org.cn", ".gov.cn", ".\u4e2d\u56fd"}),
              rule("cn-keywords", "Chinese services \u2192 Direct", RuleAction::Direct, ConditionType::DomainKeyword,
                   {"baidu", "taobao", "alibaba", "tencent", "qq", "weibo", "bilibili", "163", "jd", "douyin"}),
          },
  });

  presets.push_back({
      .id = "russian-direct",
      .name = "Russian Direct",
      .description = "Route Russian domains and IPs directly, everything else through proxy",
      .rules =
          {
              rule("ru-private-ip", "Private IPs \u2192 Direct", RuleAction::Direct, ConditionType::IpCidr,
                   kPrivateRanges),
              rule("ru-domains", "Russian domains \u2192 Direct", RuleAction::Direct, ConditionType::DomainSuffix,
                   {".ru", ".su", ".\u0440\u0444"}),
          },
  });

  // The helper gives all its values one type, so this rule starts with the keywords and gets its
  // suffix conditions in the loop below. Both kinds stay in one rule, which the user can switch
  // off as a whole.
  RoutingRule ads = rule("ads-block", "Block ad domains", RuleAction::Block, ConditionType::DomainKeyword,
                         {"doubleclick", "adservice", "googlesyndication", "googleadservices"});
  for (const char* suffix : {".adnxs.com", ".adsrvr.org", ".advertising.com"}) {
    ads.conditions.push_back({ConditionType::DomainSuffix, suffix});
  }
  presets.push_back({
      .id = "block-ads",
      .name = "Block Ads",
      .description = "Block common ad domains",
      .rules = {std::move(ads)},
  });

  // Repeats the ranges of kPrivateRanges and adds link-local and multicast addresses, so an edit
  // to the shared list does not reach this preset.
  presets.push_back({
      .id = "bypass-lan",
      .name = "Bypass LAN",
      .description = "Route local network traffic directly",
      .rules = {rule(
          "lan-direct", "LAN \u2192 Direct", RuleAction::Direct, ConditionType::IpCidr,
          {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4"})},
  });

  return presets;
}

}  // namespace zentor::routing
