/*
 * Covers the router itself: the command table, the choice between running inside the call and
 * running on the runtime, the argument readers and the reply line. It then runs settings, routing,
 * port and build information commands through it, and ends with the headless app's main queue and
 * event output. The local call() works only for commands that answer before invoke() returns.
 * Tests with hand-made commands use run_command() to watch threads and exceptions.
 */
#include "commands/router.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "commands/build_info.hpp"
#include "shell/headless.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"

namespace zentor::commands {
namespace {

namespace fs = std::filesystem;

// Runs a main-thread command and returns its reply.
Reply call(std::string_view name, const char* args, shell::AppHandle& app, core::Services& services) {
  // A plain local without a lock is enough, because the callback runs on this thread before
  // invoke() returns. A task command must not be called through here.
  std::optional<Reply> reply;
  invoke(name, json::Ordered::parse(args), app, services, [&](Reply r) { reply = std::move(r); });
  EXPECT_TRUE(reply) << name << " did not answer inside the call";
  return reply ? *reply : Reply(std::unexpected("no reply"));
}

TEST(RouterTable, NamesAndWhereTheyRun) {
  // Each command in the table must be a task exactly when it is named here, so moving a command
  // between the two modes means changing this set. A new command also changes the total checked
  // below.
  const std::set<std::string_view> tasks = {"connect",
                                            "disconnect",
                                            "switch_server",
                                            "reload_config",
                                            "start_sidecar",
                                            "stop_sidecar",
                                            "restart_sidecar",
                                            "sidecar_status",
                                            "verify_sidecar_integrity",
                                            "check_tun_capability",
                                            "ensure_tun_capability",
                                            "list_servers",
                                            "add_server_manual",
                                            "ping_server",
                                            "url_test_server",
                                            "test_all_servers",
                                            "auto_select_server",
                                            "toggle_favorite",
                                            "reorder_favorites",
                                            "fetch_subscription",
                                            "add_subscription_with_fetch",
                                            "check_for_updates",
                                            "run_diagnostics"};
  std::set<std::string_view> names;
  for (const auto& c : command_table()) {
    // The insertion fails for a name seen before, so this line also proves that the names are
    // unique.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_EQ(c.runs == Runs::Task, tasks.contains(c.name)) << c.name;
    // Compares addresses, so the lookup must return the table's own entry and not a copy. The loop
    // variable has to be a reference for this to work.
    EXPECT_EQ(find_command(c.name), &c);
  }
  EXPECT_EQ(names.size(), 57u);
  // Names match exactly: neither a capital letter nor a trailing space is forgiven.
  EXPECT_EQ(find_command("Connect"), nullptr);
  EXPECT_EQ(find_command("get_config "), nullptr);
}

class RouterTest : public testing::SandboxTest {
 protected:
  testing::TestApp app_;
  core::Services services_{app_};
};

TEST_F(RouterTest, UnknownNamesAreRefused) {
  bool called = false;
  // For an unknown name dispatch() returns false and leaves the callback alone, while invoke()
  // answers with an error. A caller of dispatch() therefore has to handle false itself.
  EXPECT_FALSE(dispatch("Connect", json::Ordered::object(), app_, services_, [&](Reply) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(call("Connect", "{}", app_, services_).error(), "Command Connect not found");
}

TEST_F(RouterTest, MainAnswersInsideTheCallTaskOnTheRuntime) {
  // Static, so the handlers can write to it without capturing anything.
  static std::thread::id handler_thread;
  Command main_cmd{"m", Runs::Main, [](const Call& call) -> Reply {
                     handler_thread = std::this_thread::get_id();
                     return call.args["v"];
                   }};
  std::optional<Reply> reply;
  run_command(main_cmd, json::Ordered::parse(R"({"v":1})"), app_, services_, [&](Reply r) { reply = r; });
  ASSERT_TRUE(reply);
  // The first star opens the optional and the second the reply, leaving the JSON value to compare.
  EXPECT_EQ(**reply, 1);
  EXPECT_EQ(handler_thread, std::this_thread::get_id());

  Command task_cmd{"t", Runs::Task, [](const Call&) -> Reply {
                     handler_thread = std::this_thread::get_id();
                     // An exception thrown in a task must not escape. Its message becomes the
                     // error of the reply, as checked below.
                     throw std::runtime_error("boom");
                   }};
  std::atomic<int> replies{0};
  Reply task_reply;
  run_command(task_cmd, json::Ordered::object(), app_, services_, [&](Reply r) {
    // The reply is stored before the counter goes up, so once the test sees 1 the reply is
    // complete and can be read without a lock.
    task_reply = r;
    ++replies;
  });
  ASSERT_TRUE(testing::wait_for([&] { return replies.load() == 1; }));
  // The static still held this thread's id from the first command, so a different value proves
  // that the task ran elsewhere.
  EXPECT_NE(handler_thread, std::this_thread::get_id());
  EXPECT_EQ(task_reply.error(), "boom");
}

TEST(RouterArgs, Readers) {
  // One value for each edge: 65535 is the largest u16 and 65536 is one too many. A negative
  // number, a number with a fraction part such as 443.0 and a number in quotes are each refused
  // and not converted.
  auto args = json::Ordered::parse(
      R"({"s":"x","n":null,"b":true,"p":65535,"big":65536,"neg":-1,"f":443.0,"ps":"80","ids":["a","b"],"mixed":["a",1]})");
  const CallArgs cmd{"c", args};
  EXPECT_EQ(*arg_string(cmd, "s"), "x");
  EXPECT_EQ(arg_string(cmd, "missing").error(),
            "invalid args `missing` for command `c`: command c missing required key missing");
  // An explicit null counts as a value of the wrong type here, not as a missing key, and so gets a
  // different message.
  EXPECT_EQ(arg_string(cmd, "n").error(), "invalid args `n` for command `c`: invalid type: null, expected a string");
  EXPECT_EQ(arg_string(cmd, "b").error(),
            "invalid args `b` for command `c`: invalid type: boolean `true`, expected a string");
  EXPECT_TRUE(*arg_bool(cmd, "b"));
  EXPECT_EQ(*arg_u16(cmd, "p"), 65535);
  EXPECT_EQ(arg_u16(cmd, "big").error(),
            "invalid args `big` for command `c`: invalid value: integer `65536`, expected u16");
  EXPECT_FALSE(arg_u16(cmd, "neg"));
  EXPECT_FALSE(arg_u16(cmd, "f"));
  EXPECT_FALSE(arg_u16(cmd, "ps"));
  EXPECT_EQ(*arg_string_list(cmd, "ids"), (std::vector<std::string>{"a", "b"}));
  // One element that is not a string spoils the whole list, so no partial list comes back.
  EXPECT_FALSE(arg_string_list(cmd, "mixed"));
  // The optional reader treats null and an absent key alike, as no value. A value of the wrong
  // type is still an error, as the boolean below shows.
  EXPECT_EQ(*arg_opt_string(cmd, "n"), std::nullopt);
  EXPECT_EQ(*arg_opt_string(cmd, "absent"), std::nullopt);
  // The first star opens the result and the second the optional inside it.
  EXPECT_EQ(**arg_opt_string(cmd, "s"), "x");
  EXPECT_FALSE(arg_opt_string(cmd, "b"));
  // Arguments that are not an object have no keys.
  EXPECT_EQ(arg_string(CallArgs{"c", json::Ordered::array()}, "s").error(),
            "invalid args `s` for command `c`: command c missing required key s");
}

// The line every shell writes for one reply: the head's members, then "ok" or
// "err"; an answer written as text goes into the line as it stands.
TEST(RouterReplyLine, HeadThenAnswerOrError) {
  json::Ordered id = json::Ordered::object();
  id["id"] = 7;
  struct Case {
    const char* what;
    json::Ordered head;
    Reply reply;
    std::string line;
  };
  // The head's members are followed by ok or err in the same object, and an empty head leaves no
  // stray comma. In the last case the byte C3 opens a two-byte character that never ends, so it is
  // replaced by the three bytes of U+FFFD and the line stays valid UTF-8.
  const Case cases[] = {
      {"a tree", id, Answer(json::Ordered::parse(R"({"a":[1,"é"]})")), R"({"id":7,"ok":{"a":[1,"é"]}})"},
      {"a text", id, Answer::from_text(R"([{"a":1},{"b":"é"}])"), R"({"id":7,"ok":[{"a":1},{"b":"é"}]})"},
      {"a text without head", json::Ordered::object(), Answer::from_text("[]"), R"({"ok":[]})"},
      {"null", id, Answer(), R"({"id":7,"ok":null})"},
      {"an error", id, std::unexpected(std::string("boom \"x\"")), R"({"id":7,"err":"boom \"x\""})"},
      {"invalid UTF-8 in a tree", id, Answer(json::Ordered("cut \xC3")), "{\"id\":7,\"ok\":\"cut \xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_line(c.head, c.reply), c.line) << c.what;
    // The line can also be had in three pieces, with the answer's text kept apart from what
    // surrounds it. Joined, they must give the same bytes as reply_line().
    auto parts = reply_line_parts(c.head, c.reply);
    EXPECT_EQ(parts.head + parts.text + std::string(parts.tail), c.line) << c.what;
  }
  // A text nothing else holds becomes the line; one still held by a copy stays whole.
  EXPECT_EQ(reply_line(id, Answer::from_text("[1]")), R"({"id":7,"ok":[1]})");
  // Here a second answer holds the same text. Moving the first one into the line must not alter
  // what the other still sees, so the text may be reused in place only when nobody else holds it.
  Answer shared = Answer::from_text("[2]");
  const Answer held = shared;
  EXPECT_EQ(reply_line(id, std::move(shared)), R"({"id":7,"ok":[2]})");
  EXPECT_EQ(held.dump(), "[2]");
  auto text = Answer::from_text(R"([{"a":1}])");
  EXPECT_EQ(text.dump(), R"([{"a":1}])");
  // Without an indent the text is returned as it stands. With an indent it has to be laid out
  // anew, here with one space for each level.
  EXPECT_EQ(text.dump(1), "[\n {\n  \"a\": 1\n }\n]");
  EXPECT_EQ(text.value(), json::Ordered::parse(R"([{"a":1}])"));
}

TEST_F(RouterTest, SettingsCommands) {
  auto got = call("get_config", "{}", app_, services_);
  ASSERT_TRUE(got);
  // These are the defaults of a fresh sandbox in which no config has been saved. Comparing the
  // full text fixes the key order as well as the values.
  EXPECT_EQ(got->dump(),
            R"({"proxy_port":1080,"theme":"system","language":"en","autostart":false,"minimize_to_tray":true,)"
            R"("routing_mode":"global","last_server_id":null,"tun_mode":true,"dns_remote":"1.1.1.1",)"
            R"("dns_direct":"77.88.8.8","dns_hijack":false,"subscription_refresh_hours":0})");

  struct Case {
    const char* args;
    std::string error;
  };
  // The last case lacks routing_mode and is still refused only for the 300, which is above the u8
  // limit of 255. So routing_mode is not a required field.
  const Case rejected[] = {
      {"{}", "invalid args `config` for command `update_config`: command update_config missing required key config"},
      {R"({"config":{"theme":"x"}})", "invalid args `config` for command `update_config`: missing field `proxy_port`"},
      {R"({"config":{"proxy_port":1,"theme":"","language":"","autostart":false,"minimize_to_tray":true,)"
       R"("subscription_refresh_hours":300}})",
       "invalid args `config` for command `update_config`: invalid value: integer `300`, expected u8"},
  };
  for (const auto& c : rejected) EXPECT_EQ(call("update_config", c.args, app_, services_).error(), c.error);
  // No refused call may leave a config file behind, not even one holding defaults.
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "config.json"));

  // The keys are given in another order than get_config writes them, and several are left out.
  // Both are accepted.
  auto saved = call("update_config",
                    R"({"config":{"minimize_to_tray":false,"autostart":true,"language":"fr","theme":"light",)"
                    R"("proxy_port":7890,"routing_mode":"rules"}})",
                    app_, services_);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());
  auto back = call("get_config", "{}", app_, services_);
  EXPECT_EQ((*back)["proxy_port"], 7890);
  EXPECT_EQ((*back)["routing_mode"], "rules");
  // A fresh config has tun_mode true, but an update that leaves the key out stores false. A caller
  // that wants to keep it on must send it.
  EXPECT_EQ((*back)["tun_mode"], false);
}

TEST_F(RouterTest, RoutingLists) {
  EXPECT_EQ(call("list_routing_rules", "{}", app_, services_)->dump(), "[]");
  auto presets = call("get_preset_rulesets", "{}", app_, services_);
  ASSERT_TRUE(presets);
  std::vector<std::string> ids;
  for (const auto& p : *presets) ids.push_back(p["id"]);
  // The order is checked too, not just the set of ids.
  EXPECT_EQ(ids, (std::vector<std::string>{"china-direct", "russian-direct", "block-ads", "bypass-lan"}));
}

TEST_F(RouterTest, PortAvailability) {
  // Port 0 lets the system pick a free port, and port_of() then finds out which one it was.
  int fd = testing::listen_loopback(0, AF_INET, 1);
  ASSERT_GE(fd, 0);
  std::uint16_t port = testing::port_of(fd);
  auto args = fmt::format(R"({{"port":{}}})", port);

  EXPECT_EQ(*call("check_port_available", args.c_str(), app_, services_), false);
  ::close(fd);
  EXPECT_EQ(*call("check_port_available", args.c_str(), app_, services_), true);
  // The second check in a row would fail if the first had left the port bound.
  EXPECT_EQ(*call("check_port_available", args.c_str(), app_, services_), true);  // free again afterwards
  // Port 0 means any free port to the system, so it counts as available.
  EXPECT_EQ(*call("check_port_available", R"({"port":0})", app_, services_), true);
  // A number outside the u16 range is an argument error, which differs from the answer false for a
  // port in use.
  EXPECT_FALSE(call("check_port_available", R"({"port":65536})", app_, services_));
}

TEST(BuildInfo, ConstantsAndMemoryReport) {
  testing::TestApp app;
  core::Services services(app);
  auto a = call("get_build_info", "{}", app, services);
  auto b = call("get_build_info", "{}", app, services);
  ASSERT_TRUE(a);
  // Two calls must agree in full, so no field, the build time included, may be worked out at the
  // time of the call.
  EXPECT_EQ(*a, *b);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "branch", "commit", "dirty", "built", "os", "arch"}));
  EXPECT_EQ((*a)["version"], "0.2.0");
  EXPECT_EQ((*a)["os"], "linux");
  EXPECT_EQ((*a)["arch"], "x86_64");
  std::string built = (*a)["built"];
  // A form such as 2026-01-01T00:00:00Z has 10 characters of date, the T, 8 of time and the Z,
  // which makes 20. That puts the first dash at index 4 and the T at index 10.
  ASSERT_EQ(built.size(), 20u);
  EXPECT_EQ(built[4], '-');
  EXPECT_EQ(built[10], 'T');
  EXPECT_EQ(built.back(), 'Z');
  EXPECT_TRUE((*a)["dirty"] == "dirty" || (*a)["dirty"] == "clean");
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix and the rest of the message stays open.
  EXPECT_EQ(build_record_message().rfind("[build] zentor v0.2.0 [", 0), 0u);

  EXPECT_EQ(call("get_memory_stats", "{}", app, services)->dump(),
            R"({"rss_kb":0,"vm_kb":0,"rss_human":"0 KB","vm_human":"0 KB"})");
  // Values below 1024 stay in KB, and 1536 / 1024 gives 1.5 MB. The unit is chosen before
  // rounding: 1048575 / 1024 is just under 1024 and prints as 1024.0 MB, while one more KB reaches
  // 1.0 GB.
  const std::pair<std::uint64_t, const char*> sizes[] = {{0, "0 KB"},      {1023, "1023 KB"},      {1024, "1.0 MB"},
                                                         {1536, "1.5 MB"}, {1048575, "1024.0 MB"}, {1048576, "1.0 GB"}};
  for (auto [kb, text] : sizes) EXPECT_EQ(human_size_kb(kb), text) << kb;
}

TEST(HeadlessApp, MainQueueAndEvents) {
  std::vector<std::string> lines;
  std::mutex m;
  shell::HeadlessApp app([&](std::string_view event, const nlohmann::json& payload) {
    // Events are emitted from a second thread below, so the list is filled under a lock.
    std::lock_guard lock(m);
    lines.push_back(shell::event_line(event, payload));
  });
  // Needs no lock, since both posted tasks are meant to run on the thread that calls run_until().
  std::vector<int> order;
  std::atomic<bool> done{false};
  app.post_main([&] { order.push_back(1); });
  std::thread([&] {
    app.post_main([&] { order.push_back(2); });
    app.emit("connection-state-changed", "Connected");
    app.emit("traffic-stats", nlohmann::json{{"upload", 1}, {"download", 2}});
    // Set before the wake, so a loop roused by it already finds the new value.
    done = true;
    app.wake();
  }).join();
  // The thread has been joined by now, so its task and its wake are there before the loop starts.
  // The size check keeps the loop going until both tasks have run.
  app.run_until([&] { return done.load() && order.size() == 2; });
  // Tasks run in the order in which they were posted, whichever thread they came from.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // The download key comes first although upload was given first, because the plain JSON type
  // sorts its keys, unlike the ordered type used for command replies.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"connection-state-changed","payload":"Connected"})",
                                             R"({"event":"traffic-stats","payload":{"download":2,"upload":1}})"}));
}

}  // namespace
}  // namespace zentor::commands
