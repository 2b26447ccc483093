/*
 * Runs the rule and preset operations against real routing.json and config.json files in a
 * sandbox, then checks the stored result by reading it back. Rules live in the first file and the
 * routing mode in the second, so preset operations can touch both, rules first. Whether a file was
 * written is judged by its inode, and whether its text changed by its bytes. Most tests seed the
 * rules with store and, where the mode matters, set_mode before acting.
 */
#include "routing/operations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "config/app_config.hpp"
#include "routing/presets.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"

namespace zentor::routing {
namespace {

using config::RoutingMode;

// Rules built here differ only in id and preset, so a test states just the fields it cares about
// and whole rules can be compared with ==.
RoutingRule make(std::string id, std::optional<std::string> preset = std::nullopt) {
  return {.id = std::move(id),
          .name = "rule",
          .enabled = true,
          .action = RuleAction::Proxy,
          .conditions = {{ConditionType::DomainSuffix, ".example"}},
          .preset_id = std::move(preset)};
}

// A changed inode shows that a save put a new file in place of the old one, even if the content is
// identical. It returns 0 when stat fails, so two missing files compare equal; the file should
// exist before a comparison.
ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RoutingOperationsTest : public testing::SandboxTest {
 protected:
  std::filesystem::path rules_file() const { return sandbox_.data_dir() / "routing.json"; }
  std::filesystem::path config_file() const { return sandbox_.data_dir() / "config.json"; }
  // Dereferences the result unchecked, so the stored file must be readable at this point.
  std::vector<RoutingRule> rules() { return get_routing_config(app_)->rules; }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& r : rules()) out.push_back(r.id);
    return out;
  }
  // Replaces the whole list without going through add_rule, which lets tests store states that
  // add_rule refuses, such as duplicate ids.
  void store(std::vector<RoutingRule> list) { ASSERT_TRUE(save_routing_config(app_, {std::move(list)})); }
  void set_mode(RoutingMode mode) {
    ASSERT_TRUE(config::modify_config(app_, [mode](config::AppConfig& c) {
      c.routing_mode = mode;
      return true;
    }));
  }
  testing::TestApp app_;
};

TEST_F(RoutingOperationsTest, AddUpdateDelete) {
  ASSERT_TRUE(add_rule(app_, make("a")));
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});
  ASSERT_TRUE(add_rule(app_, make("b")));
  ASSERT_TRUE(add_rule(app_, make("c", "block-ads")));

  // One inode taken here covers all four refusals below: none of them may write the file.
  auto before = inode(rules_file());
  // Only the name differs from the stored rule, showing that the id alone decides what counts as a
  // duplicate.
  RoutingRule taken = make("a");
  taken.name = "other";
  EXPECT_EQ(add_rule(app_, taken).error(), "Rule with id 'a' already exists");
  EXPECT_EQ(update_rule(app_, make("zz")).error(), "Rule 'zz' not found");
  EXPECT_EQ(delete_rule(app_, "zz").error(), "Rule 'zz' not found");
  // The known id "a" doesn't help: one unknown id refuses the whole reorder.
  EXPECT_EQ(reorder_rules(app_, {"a", "zz"}).error(), "Rule 'zz' not found during reorder");
  EXPECT_EQ(inode(rules_file()), before);

  RoutingRule changed = make("c");  // no preset_id: the stored one is cleared
  changed.enabled = false;
  changed.conditions.clear();
  ASSERT_TRUE(update_rule(app_, changed));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  // An update replaces the whole rule at its old position, here index 2.
  EXPECT_EQ(rules()[2], changed);

  store({make("d"), make("x"), make("d")});  // one id twice, as by hand
  // Deleting removes every rule with the id, not just the first match.
  ASSERT_TRUE(delete_rule(app_, "d"));
  EXPECT_EQ(ids(), std::vector<std::string>{"x"});
}

// Ranges as the engine reads them; the refusal names the value as given and
// leaves the stored rules as they were.
TEST_F(RoutingOperationsTest, AddAndUpdateRefuseAnIpCidrThatIsNoRange) {
  struct Case {
    const char* value;
    bool accepted;
  };
  // The prefix may reach 32 for IPv4 and 128 for IPv6, so /33 and /129 fail. A bare address counts
  // as a range, and an empty value passes. Spaces around the value are tolerated but not inside
  // it, and leading zeros are refused in both the address (010) and the prefix (08).
  const std::vector<Case> cases = {
      {"10.0.0.0/8", true},
      {"10.0.0.1", true},
      {"0.0.0.0/0", true},
      {"2001:db8::/32", true},
      {"::1", true},
      {"::ffff:10.0.0.0/104", true},
      {" 192.168.0.0/16 ", true},
      {"", true},
      {"10.0.0.0/33", false},
      {"2001:db8::/129", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/08", false},
      {"10.0.0.0/-1", false},
      {"10.0.0.256", false},
      {"010.0.0.0/8", false},
      {"example.com", false},
      {"10.0.0.0/8/8", false},
      {"fe80::1%eth0", false},
      {"10.0.0.0 /8", false},
  };
  // Gives update_rule a target in each round; the added rules get distinct ids from their values,
  // so no refusal can come from a duplicate.
  store({make("base")});
  for (const auto& c : cases) {
    auto rule = make(std::string("new-") + c.value);
    rule.conditions.push_back({ConditionType::IpCidr, c.value});
    auto changed = make("base");
    changed.conditions = {{ConditionType::IpCidr, c.value}};
    // Taken anew each round because accepted cases make the file grow.
    const auto before = slurp(rules_file());
    auto added = add_rule(app_, rule);
    auto updated = update_rule(app_, changed);
    if (c.accepted) {
      EXPECT_TRUE(added) << c.value << ": " << added.error();
      EXPECT_TRUE(updated) << c.value << ": " << updated.error();
      EXPECT_EQ(rules().back().conditions.back().value, c.value) << "stored as typed";
    } else {
      const std::string text = std::string("Invalid IP range: ") + c.value;
      ASSERT_FALSE(added) << c.value;
      ASSERT_FALSE(updated) << c.value;
      EXPECT_EQ(added.error(), text);
      EXPECT_EQ(updated.error(), text);
      EXPECT_EQ(slurp(rules_file()), before) << c.value;
    }
  }
}

TEST_F(RoutingOperationsTest, ReorderPutsTheNamedFirst) {
  struct Case {
    std::vector<std::string> order;
    std::vector<std::string> result;
  };
  // Named ids come first in the given order and the rest follow in their stored order: {"c"} turns
  // a, b, c, d into c, a, b, d. A repeated id counts once, so {"b", "b", "a"} gives b, a, c, d.
  const Case cases[] = {
      {{"c", "a"}, {"c", "a", "b", "d"}}, {{"d", "c", "b", "a"}, {"d", "c", "b", "a"}}, {{}, {"a", "b", "c", "d"}},
      {{"c"}, {"c", "a", "b", "d"}},      {{"b", "b", "a"}, {"b", "a", "c", "d"}},
  };
  for (const auto& c : cases) {
    // Restores the starting order, since each case would otherwise build on the one before.
    store({make("a"), make("b"), make("c"), make("d")});
    ASSERT_TRUE(reorder_rules(app_, c.order));
    EXPECT_EQ(ids(), c.result);
  }
}

TEST_F(RoutingOperationsTest, ApplyPresetReplacesEverythingAndAlwaysSavesTheMode) {
  for (auto mode : {RoutingMode::Direct, RoutingMode::Global, RoutingMode::Rules}) {
    // Holds a user rule and a rule of another preset; applying must drop both.
    store({make("mine"), make("p", "china-direct")});
    set_mode(mode);
    auto before = inode(config_file());
    ASSERT_TRUE(apply_preset(app_, "bypass-lan"));
    auto list = rules();
    ASSERT_EQ(list.size(), 1u);
    // Applied rules keep the preset's own id and carry no preset_id, unlike activated ones, which
    // get a generated id and the preset's name.
    EXPECT_EQ(list[0].id, "lan-direct");
    EXPECT_FALSE(list[0].preset_id.has_value());
    EXPECT_EQ(config::get_config(app_)->routing_mode, RoutingMode::Rules);
    EXPECT_NE(inode(config_file()), before) << "settings saved even when the mode already was rules";
  }
}

TEST_F(RoutingOperationsTest, UnknownPresetChangesNeitherFile) {
  store({make("mine")});
  set_mode(RoutingMode::Global);
  auto rules_before = inode(rules_file());
  auto config_before = inode(config_file());
  EXPECT_EQ(apply_preset(app_, "nope").error(), "Preset 'nope' not found");
  // Preset ids are matched with case, so this is as unknown as "nope".
  EXPECT_EQ(activate_preset(app_, "Block-Ads").error(), "Preset 'Block-Ads' not found");
  EXPECT_EQ(inode(rules_file()), rules_before);
  EXPECT_EQ(inode(config_file()), config_before);
}

TEST_F(RoutingOperationsTest, ActivateTwiceKeepsOneFreshSetAfterTheUsersRules) {
  store({make("mine")});
  set_mode(RoutingMode::Global);
  ASSERT_TRUE(activate_preset(app_, "block-ads"));
  EXPECT_EQ(config::get_config(app_)->routing_mode, RoutingMode::Rules);
  // Kept to compare ids with the second activation.
  auto first = rules();
  auto config_before = inode(config_file());
  ASSERT_TRUE(activate_preset(app_, "block-ads"));
  EXPECT_EQ(inode(config_file()), config_before) << "mode already rules: settings not saved";
  auto second = rules();

  std::vector<RoutingRule> preset_rules;
  for (const auto& p : get_preset_rulesets()) {
    if (p.id == "block-ads") preset_rules = p.rules;
  }
  // Without this, a missing preset would leave the loop below with nothing to check.
  ASSERT_FALSE(preset_rules.empty());
  ASSERT_EQ(second.size(), 1 + preset_rules.size());
  EXPECT_EQ(second[0].id, "mine");
  for (std::size_t i = 0; i < preset_rules.size(); ++i) {
    const auto& r = second[i + 1];
    EXPECT_TRUE(r.id.starts_with("block-ads-")) << r.id;
    // The prefix is 10 characters, so each id is 46 long.
    EXPECT_EQ(r.id.size(), std::string("block-ads-").size() + 36);
    // Activating again replaces the preset's rules with newly named copies instead of keeping the
    // old ones.
    EXPECT_NE(r.id, first[i + 1].id);
    EXPECT_EQ(r.preset_id, "block-ads");
    EXPECT_EQ(r.name, preset_rules[i].name);
    EXPECT_EQ(r.action, preset_rules[i].action);
    EXPECT_EQ(r.conditions, preset_rules[i].conditions);
    EXPECT_TRUE(r.enabled);
  }
}

TEST_F(RoutingOperationsTest, DeactivateOneAndAll) {
  // The two block-ads rules are not adjacent, so removal has to go by preset_id across the whole
  // list while keeping the order of the others.
  store({make("mine"), make("p1", "block-ads"), make("q", "bypass-lan"), make("p2", "block-ads")});
  set_mode(RoutingMode::Rules);
  ASSERT_TRUE(deactivate_preset(app_, "block-ads"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"mine", "q"}));

  auto content = slurp(rules_file());
  auto before = inode(rules_file());
  ASSERT_TRUE(deactivate_preset(app_, "not-active"));
  EXPECT_NE(inode(rules_file()), before) << "rewritten even when nothing matched";
  EXPECT_EQ(slurp(rules_file()), content);

  // Rules with a preset_id are removed, while the user's own stay in the list but are switched
  // off. The mode is left as it was.
  ASSERT_TRUE(deactivate_all_presets_and_rules(app_));
  auto list = rules();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "mine");
  EXPECT_FALSE(list[0].enabled);
  EXPECT_EQ(config::get_config(app_)->routing_mode, RoutingMode::Rules);
}

TEST_F(RoutingOperationsTest, SettingsFailureComesAfterTheRulesAreSaved) {
  store({make("mine")});
  // A directory at the file's path makes the read fail. The path must still be free, so set_mode
  // isn't called beforehand.
  std::filesystem::create_directories(config_file());  // settings cannot be read
  auto r = activate_preset(app_, "bypass-lan");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read file: ")) << r.error();
  // The user's rule plus the one from bypass-lan: the failed settings step doesn't roll the rules
  // back.
  EXPECT_EQ(rules().size(), 2u);
}

TEST_F(RoutingOperationsTest, ConcurrentChangesAreAllKept) {
  std::vector<std::thread> threads;
  // Each thread uses its own number in the ids, so adds never collide and a missing rule can only
  // mean a lost write.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(add_rule(app_, make(fmt::format("{}-{}", t, i))));
    });
  }
  // Competes with the activation's mode change in the same settings file; if either overwrote the
  // other's field with an old value, the checks at the end would show it.
  threads.emplace_back([&] {
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(config::modify_config(app_, [i](config::AppConfig& c) {
        c.last_server_id = std::to_string(i);
        return true;
      }));
    }
  });
  threads.emplace_back([&] { EXPECT_TRUE(activate_preset(app_, "bypass-lan")); });
  for (auto& t : threads) t.join();
  // Six threads times five adds is 30, plus the single bypass-lan rule.
  EXPECT_EQ(rules().size(), 31u);
  auto settings = config::get_config(app_);
  EXPECT_EQ(settings->routing_mode, RoutingMode::Rules);
  // One thread writes 0 to 4 in order, so the last value is fixed however the threads interleave.
  EXPECT_EQ(settings->last_server_id, "4");
}

}  // namespace
}  // namespace zentor::routing
