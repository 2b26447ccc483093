/*
 * Covers how one routing rule is read from JSON and written back, how the rule list is loaded from
 * and saved to routing.json, and what the built-in presets contain. The reader tests need no
 * files, while the store tests run in a sandbox and reach its data directory through a test app.
 * Error texts and JSON output are compared exactly, so a changed message, key order or preset size
 * fails here even if the rest of the behavior holds.
 */
#include "routing/model.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "routing/presets.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"

namespace zentor::routing {
namespace {

namespace fs = std::filesystem;

TEST(RoutingReader, Messages) {
  struct Case {
    const char* text;
    std::string error;
  };
  // Where several fields are absent, the first in the order id, name, enabled, action, conditions
  // is reported: the second text lacks name, enabled and action, yet the error names only name.
  // The geoip and bare ip_cidr cases show that errors inside a condition surface without any path
  // prefix.
  const Case cases[] = {
      {R"({"name":"n","enabled":true,"action":"proxy","conditions":[]})", "missing field `id`"},
      {R"({"id":"a","conditions":[]})", "missing field `name`"},
      {R"({"id":"a","name":"n","action":"proxy","conditions":[]})", "missing field `enabled`"},
      {R"({"id":"a","name":"n","enabled":true,"conditions":[]})", "missing field `action`"},
      {R"({"id":"a","name":"n","enabled":true,"action":"proxy"})", "missing field `conditions`"},
      {R"({"id":"a","name":"n","enabled":true,"action":"reject","conditions":[]})",
       "unknown variant `reject`, expected one of `proxy`, `direct`, `block`"},
      {R"({"id":"a","name":"n","enabled":true,"action":"proxy","conditions":[{"type":"geoip","value":"x"}]})",
       "unknown variant `geoip`, expected one of `domain_suffix`, `domain_keyword`, `domain_exact`, `ip_cidr`"},
      {R"({"id":"a","name":"n","enabled":true,"action":"proxy","conditions":[{"type":"ip_cidr"}]})",
       "missing field `value`"},
      {R"({"id":7,"name":"n","enabled":true,"action":"proxy","conditions":[]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"id":"a","name":"n","enabled":"yes","action":"proxy","conditions":[]})",
       "invalid type: string, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = routing_rule_from_json(json::Ordered::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // Variant names are case-sensitive, so the capital G is enough to be refused.
  auto mode = config::routing_mode_from_json("Global");
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error(), "unknown variant `Global`, expected one of `global`, `rules`, `direct`");
}

TEST(RoutingReader, LenientWhereAllowedAndWrittenInOrder) {
  // Keys come in reverse order, with unknown ones (note, extra) at both levels and a null
  // preset_id. All are accepted, null reads as absent, and empty strings are kept as values.
  auto r = routing_rule_from_json(json::Ordered::parse(
      R"({"conditions":[{"value":"10.0.0.0/8","type":"ip_cidr","note":1},{"type":"domain_exact","value":""}],)"
      R"("preset_id":null,"action":"direct","enabled":false,"name":"","id":"x","extra":true})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->preset_id);
  EXPECT_EQ(
      to_json(*r).dump(),
      R"({"id":"x","name":"","enabled":false,"action":"direct","conditions":[{"type":"ip_cidr","value":"10.0.0.0/8"},)"
      R"({"type":"domain_exact","value":""}]})");
  // Once set, preset_id is written as the last key, which is why back() yields it.
  r->preset_id = "bypass-lan";
  EXPECT_EQ(to_json(*r).back(), "bypass-lan");
  auto back = routing_rule_from_json(to_json(*r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *r);
}

class RoutingStoreTest : public testing::SandboxTest {
 protected:
  testing::TestApp app_;
};

TEST_F(RoutingStoreTest, MissingFileHasNoRulesAndASaveCreatesIt) {
  // A missing file is an empty list rather than an error, and reading must not create the file.
  auto empty = get_routing_config(app_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rules.empty());
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "routing.json"));
  RoutingConfig config{.rules = {RoutingRule{.id = "a", .name = "A", .action = RuleAction::Direct}}};
  ASSERT_TRUE(save_routing_config(app_, config));
  EXPECT_EQ(*get_routing_config(app_), config);

  // The byte 0xFF can't occur in UTF-8, so the read fails before any JSON is parsed.
  std::ofstream(sandbox_.data_dir() / "routing.json", std::ios::trunc) << "\xFF";
  auto unreadable = get_routing_config(app_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Failed to read file: stream did not contain valid UTF-8");
  EXPECT_TRUE(save_routing_config(app_, config));  // the save ignores the failed read
}

TEST(Presets, TableAsShipped) {
  auto presets = get_preset_rulesets();
  ASSERT_EQ(presets.size(), 4u);
  const std::pair<const char*, size_t> expected[] = {
      {"china-direct", 3}, {"russian-direct", 2}, {"block-ads", 1}, {"bypass-lan", 1}};
  // Condition counts run flat across presets: with 3, 2, 1 and 1 rules, the seven numbers split
  // into 4, 6, 10, then 4, 3, then 7, then 6.
  std::vector<size_t> conditions;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(presets[i].id, expected[i].first);
    ASSERT_EQ(presets[i].rules.size(), expected[i].second);
    for (const auto& r : presets[i].rules) {
      EXPECT_TRUE(r.enabled);
      EXPECT_FALSE(r.preset_id);
      conditions.push_back(r.conditions.size());
    }
  }
  EXPECT_EQ(conditions, (std::vector<size_t>{4, 6, 10, 4, 3, 7, 6}));
  EXPECT_EQ(presets[0].description, "Route Chinese domains and IPs directly, everything else through proxy");
  EXPECT_EQ(presets[3].name, "Bypass LAN");
  EXPECT_EQ(presets[2].rules[0].action, RuleAction::Block);

  json::Ordered reply = json::Ordered::array();
  for (const auto& p : presets) reply.push_back(to_json(p));
  std::string text = reply.dump();
  // An unset preset_id is left out of the output, not written as null.
  EXPECT_EQ(text.find("preset_id"), std::string::npos);
  EXPECT_NE(text.find("\"Private IPs \xE2\x86\x92 Direct\""), std::string::npos);  // the arrow as one character
  EXPECT_NE(text.find("\".\xD1\x80\xD1\x84\""), std::string::npos);
  EXPECT_EQ(text.find("\\u"), std::string::npos);

  // Callers get their own copy, so emptying this one must leave the next call's table at three
  // rules.
  presets[0].rules.clear();
  EXPECT_EQ(get_preset_rulesets()[0].rules.size(), 3u);
}

}  // namespace
}  // namespace zentor::routing
