/*
 * Drives the server, subscription, routing rule, log and statistics commands by name through the
 * router, passing JSON text in and comparing the dumped reply or the exact error text. The helpers
 * ok() and err() both go through call(), which waits for the answer and turns a missing one into
 * an error. Data stored by one command is what the next one sees, so the steps inside a test
 * depend on their order. The log and statistics commands also need the activity store opened
 * first, and the last test pins what they answer without it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>

#include "commands/router.hpp"
#include "core/logs.hpp"
#include "core/services.hpp"
#include "core/stats.hpp"
#include "server/store.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"

namespace zentor::commands {
namespace {

class DataModelCommandsTest : public testing::SandboxTest {
 protected:
  // Answered inside the router's call, or by a task (list_servers).
  Reply call(std::string_view name, const std::string& args) {
    // The callback owns a share of this slot, so a reply that comes after the wait has given up
    // still writes to live memory and not to a stack frame that is gone.
    auto reply = std::make_shared<std::pair<std::mutex, std::optional<Reply>>>();
    invoke(name, json::Ordered::parse(args), app_, services_, [reply](Reply r) {
      std::lock_guard lock(reply->first);
      reply->second = std::move(r);
    });
    // The callback may run on another thread, so each look at the slot takes the same mutex that
    // the callback takes to fill it.
    const bool answered = testing::wait_for([&] {
      std::lock_guard lock(reply->first);
      return reply->second.has_value();
    });
    EXPECT_TRUE(answered) << name << " did not answer";
    std::lock_guard lock(reply->first);
    // A missing reply becomes an error. It fails ok() directly, and in err() it returns "no
    // reply", which then differs from the expected text.
    return reply->second ? *reply->second : Reply(std::unexpected("no reply"));
  }
  // Returns the reply as compact JSON text. On failure it records the error and returns an empty
  // string, which no JSON dump can equal, so the caller's comparison fails as well.
  std::string ok(std::string_view name, const std::string& args = "{}") {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r ? r->dump() : "";
  }
  std::string err(std::string_view name, const std::string& args = "{}") {
    auto r = call(name, args);
    EXPECT_FALSE(r) << name << " succeeded: " << (r ? r->dump() : "");
    return r ? "" : r.error();
  }
  // Declared before services_, which is built from it and is therefore destroyed first.
  testing::TestApp app_;
  core::Services services_{app_};
};

// Holds just eight keys. The remaining fields of a server are left out so that the test can see
// what they are filled with.
const std::string kServer =
    R"({"id":"s1","name":"Tokyo","address":"t.example","port":443,"protocol":"trojan","password":"pw",)"
    R"("status":"available","added_at":"2026-01-01T00:00:00+00:00"})";

TEST_F(DataModelCommandsTest, Servers) {
  EXPECT_EQ(ok("list_servers"), "[]");
  EXPECT_EQ(ok("add_server", R"({"server":)" + kServer + "}"), "null");
  // The id is the unique key: adding the same record again is refused, and the size check below
  // shows that no second copy was stored.
  EXPECT_EQ(err("add_server", R"({"server":)" + kServer + "}"), "Server with id s1 already exists");
  auto list = json::Ordered::parse(ok("list_servers"));
  ASSERT_EQ(list.size(), 1u);
  // The eight keys sent come back as 29, because fields that were left out are written too, for
  // instance favorite as false and uuid as null.
  EXPECT_EQ(list[0].size(), 29u);
  EXPECT_EQ(list[0]["favorite"], false);
  EXPECT_TRUE(list[0]["uuid"].is_null());

  auto updated = json::Ordered::parse(kServer);
  updated["name"] = "Osaka";
  // The stored record is found by its id, which stays s1 while the name changes.
  EXPECT_EQ(ok("update_server", R"({"server":)" + updated.dump() + "}"), "null");
  EXPECT_EQ(json::Ordered::parse(ok("list_servers"))[0]["name"], "Osaka");
  EXPECT_EQ(err("delete_server", R"({"id":"nope"})"), "Server nope not found");
  EXPECT_EQ(ok("delete_server", R"({"id":"s1"})"), "null");
  EXPECT_EQ(ok("list_servers"), "[]");

  struct Case {
    std::string_view name;
    std::string args;
    std::string error;
  };
  // Each message names the argument, the command and the reason. In the third case the name is
  // missing as well, yet the quoted port is what gets reported, so a wrong type is not hidden by
  // an absent field.
  const Case bad[] = {
      {"add_server", "{}",
       "invalid args `server` for command `add_server`: command add_server missing required key server"},
      {"add_server", R"({"server":{"id":"x","name":"n","address":"a","port":1,"protocol":"ss","added_at":"t"}})",
       "invalid args `server` for command `add_server`: missing field `status`"},
      {"update_server", R"({"server":{"id":"x","port":"1"}})",
       "invalid args `server` for command `update_server`: invalid type: string, expected u16"},
      {"delete_server", R"({"id":5})",
       "invalid args `id` for command `delete_server`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : bad) EXPECT_EQ(err(c.name, c.args), c.error) << c.args;
  // Refused arguments are the caller's mistake, so the stored file must not have been set aside as
  // corrupt because of them.
  EXPECT_FALSE(std::filesystem::exists(sandbox_.data_dir() / "servers.json.corrupt"));
}

TEST_F(DataModelCommandsTest, Subscriptions) {
  const std::string sub =
      R"({"id":"f1","name":"Feed","url":"https://e.example/s","format":"auto","last_updated":"","auto_update_interval":6,"group_tag":""})";
  EXPECT_EQ(ok("list_subscriptions"), "[]");
  EXPECT_EQ(ok("add_subscription", R"({"subscription":)" + sub + "}"), "null");
  EXPECT_EQ(err("add_subscription", R"({"subscription":)" + sub + "}"), "Subscription with id f1 already exists");
  // The text comes back byte for byte, which holds only while sub lists its keys in the order in
  // which they are written out.
  EXPECT_EQ(ok("list_subscriptions"), "[" + sub + "]");
  EXPECT_EQ(err("update_subscription", R"({"subscription":{"id":"f1"}})"),
            "invalid args `subscription` for command `update_subscription`: missing field `name`");
  // The dump starts with {"id":"f1", so characters 7 and 8 are the id and become zz. This relies
  // on the ordered JSON type keeping id as the first key.
  EXPECT_EQ(
      err("update_subscription", R"({"subscription":)" + json::Ordered::parse(sub).dump().replace(7, 2, "zz") + "}"),
      "Subscription zz not found");

  // Ties the server to the feed. Deleting subscription f1 must then remove this server too, which
  // the empty server list below confirms.
  auto feed_server = json::Ordered::parse(kServer);
  feed_server["subscription_id"] = "f1";
  ASSERT_TRUE(call("add_server", R"({"server":)" + feed_server.dump() + "}"));
  EXPECT_EQ(ok("delete_subscription", R"({"id":"f1"})"), "null");
  EXPECT_EQ(ok("list_subscriptions"), "[]");
  EXPECT_EQ(ok("list_servers"), "[]");
  EXPECT_EQ(err("delete_subscription", R"({"id":"f1"})"), "Subscription f1 not found");
}

TEST_F(DataModelCommandsTest, RoutingRules) {
  // The condition has value before type on purpose for the comparison further down: the listing
  // writes type first, so it is built from parsed fields and not from the text sent.
  const std::string rule =
      R"({"id":"r1","name":"Ads","enabled":true,"action":"block","conditions":[{"value":"ads.","type":"domain_keyword"}]})";
  EXPECT_EQ(ok("add_routing_rule", R"({"rule":)" + rule + "}"), "null");
  EXPECT_EQ(err("add_routing_rule", R"({"rule":)" + rule + "}"), "Rule with id 'r1' already exists");
  EXPECT_EQ(
      ok("add_routing_rule", R"({"rule":{"id":"r2","name":"","enabled":false,"action":"direct","conditions":[]}})"),
      "null");
  EXPECT_EQ(
      err("add_routing_rule",
          R"({"rule":{"id":"r3","name":"","enabled":true,"action":"direct","conditions":[{"type":"geoip","value":"x"}]}})"),
      "invalid args `rule` for command `add_routing_rule`: unknown variant `geoip`, expected one of "
      "`domain_suffix`, `domain_keyword`, `domain_exact`, `ip_cidr`");
  // A partial list is allowed: r2 is named and moves to the front, while r1 is not named and
  // follows it. The failing call after it leaves that order alone.
  EXPECT_EQ(ok("reorder_routing_rules", R"({"ids":["r2"]})"), "null");
  EXPECT_EQ(err("reorder_routing_rules", R"({"ids":["r9"]})"), "Rule 'r9' not found during reorder");
  EXPECT_EQ(
      ok("list_routing_rules"),
      R"([{"id":"r2","name":"","enabled":false,"action":"direct","conditions":[]},)"
      R"({"id":"r1","name":"Ads","enabled":true,"action":"block","conditions":[{"type":"domain_keyword","value":"ads."}]}])");
  EXPECT_EQ(
      ok("update_routing_rule", R"({"rule":{"id":"r2","name":"x","enabled":true,"action":"proxy","conditions":[]}})"),
      "null");
  EXPECT_EQ(
      err("update_routing_rule", R"({"rule":{"id":"r7","name":"x","enabled":true,"action":"proxy","conditions":[]}})"),
      "Rule 'r7' not found");
  EXPECT_EQ(ok("delete_routing_rule", R"({"id":"r2"})"), "null");
  EXPECT_EQ(err("delete_routing_rule", R"({"id":"r2"})"), "Rule 'r2' not found");

  // Activating a preset also switches routing_mode to rules. Only r1 was left, so the preset's one
  // rule makes two.
  EXPECT_EQ(ok("activate_preset", R"({"presetId":"bypass-lan"})"), "null");
  EXPECT_EQ(json::Ordered::parse(ok("get_config"))["routing_mode"], "rules");
  EXPECT_EQ(json::Ordered::parse(ok("list_routing_rules")).size(), 2u);
  EXPECT_EQ(ok("deactivate_preset", R"({"presetId":"bypass-lan"})"), "null");
  EXPECT_EQ(err("activate_preset", R"({"presetId":"x"})"), "Preset 'x' not found");
  EXPECT_EQ(err("apply_preset_ruleset", "{}"),
            "invalid args `presetId` for command `apply_preset_ruleset`: command apply_preset_ruleset missing required "
            "key presetId");
  EXPECT_EQ(ok("apply_preset_ruleset", R"({"presetId":"bypass-lan"})"), "null");
  EXPECT_EQ(ok("deactivate_all_presets_and_rules"), "null");
  // After the last two calls a single rule remains: r1 is gone, and lan-direct is still stored but
  // switched off.
  auto rules = json::Ordered::parse(ok("list_routing_rules"));
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["id"], "lan-direct");
  EXPECT_EQ(rules[0]["enabled"], false);
}

TEST_F(DataModelCommandsTest, LogsAndStatistics) {
  // Must come before the log and statistics commands, which otherwise answer with an error. The
  // references below are taken once the store is open.
  services_.open_activity(app_);
  auto& logs = services_.activity;
  auto& stats = services_.statistics;
  EXPECT_EQ(ok("get_logs"), "[]");
  // An empty log exports as an empty JSON string, so the reply is two quote characters and not
  // null.
  EXPECT_EQ(ok("export_logs"), R"("")");
  logs->add_entry("info", "one");
  logs->add_entry("error", "two");
  auto entries = json::Ordered::parse(ok("get_logs"));
  ASSERT_EQ(entries.size(), 2u);
  // The listing runs from newest to oldest, so the second entry comes first. The export below runs
  // the other way.
  EXPECT_EQ(entries[0]["message"], "two");
  EXPECT_EQ(entries[0].begin().key(), "timestamp");
  // Reading the value as a string undoes the JSON escaping, so the line break between the entries
  // is a real one in the comparison.
  auto exported = json::Ordered::parse(ok("export_logs")).get<std::string>();
  EXPECT_TRUE(exported.ends_with("] [INFO] one\n[" + entries[0]["timestamp"].get<std::string>() + "] [ERROR] two"))
      << exported;
  EXPECT_EQ(ok("clear_logs"), "null");
  EXPECT_EQ(ok("get_logs"), "[]");

  EXPECT_EQ(ok("get_cumulative_stats"), R"({"total_upload":0,"total_download":0,"sessions":[]})");
  // The two numbers are upload and download, in that order. They are added to the totals and also
  // kept in the session's own record.
  ASSERT_TRUE(stats->record_session("a", "b", 1, 2, "S"));
  EXPECT_EQ(
      ok("get_cumulative_stats"),
      R"({"total_upload":1,"total_download":2,"sessions":[{"started_at":"a","ended_at":"b","upload":1,"download":2,"server_name":"S"}]})");
  EXPECT_EQ(ok("reset_stats"), "null");
  EXPECT_EQ(ok("get_cumulative_stats"), R"({"total_upload":0,"total_download":0,"sessions":[]})");
}

TEST_F(DataModelCommandsTest, ActivityNotYetOpen) {
  // Without open_activity() both kinds of command return the same error instead of an empty
  // result.
  EXPECT_EQ(err("get_logs"), "the activity log is not open");
  EXPECT_EQ(err("reset_stats"), "the activity log is not open");
}

}  // namespace
}  // namespace zentor::commands
