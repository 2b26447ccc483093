// The tray menu built from the front end's record, and its rebuild on the tray.
#include <gtest/gtest.h>

#include <array>

#include "commands/router.hpp"
#include "core/services.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"
#include "tray/rebuild.hpp"

namespace zentor::tray {
namespace {

using json::Ordered;

// Follows the tray menu through three layers: build_menu turns a TrayMenuData into entries,
// rebuild_menu puts the image and menu on an icon, and the refresh_tray_menu command carries JSON
// to that same rebuild. The TrayMenu tests look at built menus alone, finding submenus by their
// top-level position. The TrayRebuild tests need the icon created in SetUp and then read back what
// the test app recorded, including how often image and menu were set. english fills the labels by
// position, so its texts must stay in the order of the TrayI18n members.
TrayI18n english() {
  return {"Show Window", "Connect", "Disconnect", "Server", "Servers", "Mode",  "Routing Mode", "Presets",
          "Rules",       "Quit",    "TUN",        "Proxy",  "Global",  "Rules", "Direct",       "None"};
}

// The submenus of a built menu, by their top-level position.
const std::vector<MenuEntry>& servers(const Menu& m) { return m.at(4).entries; }
// Separators count as positions: Servers is 4, a separator is 5, so Mode is 6. An entry added or
// removed at the top level moves the numbers of those after it. The reference points into the
// given menu, which must outlive its use.
const std::vector<MenuEntry>& modes(const Menu& m) { return m.at(6).entries; }
const std::vector<MenuEntry>& routing(const Menu& m) { return m.at(7).entries; }
const std::vector<MenuEntry>& presets(const Menu& m) { return m.at(8).entries; }
const std::vector<MenuEntry>& rules(const Menu& m) { return m.at(9).entries; }

TEST(TrayMenu, NothingToShow) {
  // Fields not named here keep their defaults: not connected, no server, empty lists. Each empty
  // list still yields a submenu with one disabled entry, and with tun_mode off it is Proxy that is
  // checked.
  TrayMenuData data{.routing_mode = "global", .i18n = english()};
  const Menu expected = {
      item("show_window", "Show Window"),
      separator(),
      item("connect_disconnect", "Connect"),
      item("current_server", "Server: None", false),
      submenu("Servers", {item("srv_empty", "None", false)}),
      separator(),
      submenu("Mode", {check_item("mode_tun", "TUN", true, false), check_item("mode_proxy", "Proxy", true, true)}),
      submenu("Routing Mode",
              {check_item("routing_global", "Global", true, true), check_item("routing_rules", "Rules", true, false),
               check_item("routing_direct", "Direct", true, false)}),
      submenu("Presets", {item("preset_empty", "\u2014", false)}),
      submenu("Rules", {item("rule_empty", "\u2014", false)}),
      separator(),
      item("quit", "Quit"),
  };
  // A mismatch prints the built menu as JSON.
  EXPECT_EQ(build_menu(data), expected) << to_json(build_menu(data)).dump(1);
}

TEST(TrayMenu, Favourites) {
  TrayMenuData data{.connected = true,
                    .server_name = "Tokyo 1",
                    .selected_server_id = "id with spaces_1",
                    .favorites = {{"id with spaces_1", "Tokyo 1", "unavailable"},
                                  {"b", "Berlin", "available"},
                                  {"c", "Cairo", "Unavailable"},
                                  {"", "No id", ""}},
                    .tun_mode = true,
                    .routing_mode = "direct",
                    .i18n = english()};
  // An unavailable favourite gets two spaces and a cross after its name. The prefix "srv_" goes
  // before the id as it is, so "id with spaces_1" becomes "srv_id with spaces_1".
  const Menu menu = build_menu(data);
  EXPECT_EQ(menu.at(2), item("connect_disconnect", "Disconnect"));
  EXPECT_EQ(menu.at(3), item("current_server", "Server: Tokyo 1", false));
  // Selected and unavailable: marked, still usable and checked. Only the exact
  // word "unavailable" counts; ids are used unchanged.
  EXPECT_EQ(servers(menu), (std::vector<MenuEntry>{check_item("srv_id with spaces_1", "Tokyo 1  \u2715", true, true),
                                                   check_item("srv_b", "Berlin", true, false),
                                                   check_item("srv_c", "Cairo", true, false),
                                                   check_item("srv_", "No id", true, false)}));
  EXPECT_EQ(modes(menu), (std::vector<MenuEntry>{check_item("mode_tun", "TUN", true, true),
                                                 check_item("mode_proxy", "Proxy", true, false)}));

  // With no selected id, not even the favourite with the empty id is checked;
  // an empty selected id checks exactly that one.
  data.selected_server_id.reset();
  // The menu is held in a variable because servers returns a reference into it; before C++23 a
  // temporary in the loop header would be gone before the first pass.
  const Menu unselected = build_menu(data);
  for (const auto& entry : servers(unselected)) EXPECT_FALSE(entry.checked) << entry.id;
  data.selected_server_id = "";
  EXPECT_TRUE(servers(build_menu(data)).at(3).checked);
  EXPECT_FALSE(servers(build_menu(data)).at(0).checked);
}

TEST(TrayMenu, PresetsAndRulesUsableOnlyInRulesMode) {
  // The routing mode is left for the loop to set. The id prefixes keep the two lists apart: preset
  // "block-ads" becomes "preset_block-ads" and rule "block-ads-1234" becomes
  // "rule_block-ads-1234".
  TrayMenuData data{.presets = {{"china-direct", "China", true}, {"block-ads", "Ads", false}},
                    .rules = {{"r1", "Work", true}, {"block-ads-1234", "Ad servers", false}},
                    .i18n = english()};
  struct Case {
    const char* mode;
    bool usable;
    std::array<bool, 3> routing_checked;  // global, rules, direct
  };
  // Only the exact text "rules" makes the lists usable. "Rules" matches no known mode, so it
  // checks no routing entry and leaves presets and rules disabled, just as "global" and "direct"
  // disable them.
  for (const Case& c : {Case{"rules", true, {false, true, false}}, Case{"global", false, {true, false, false}},
                        Case{"direct", false, {false, false, true}}, Case{"Rules", false, {false, false, false}},
                        Case{"", false, {false, false, false}}}) {
    data.routing_mode = c.mode;
    const Menu menu = build_menu(data);
    // Being disabled does not clear the check mark: "china-direct" stays checked in each mode,
    // while its enabled flag follows the mode.
    EXPECT_EQ(presets(menu), (std::vector<MenuEntry>{check_item("preset_china-direct", "China", c.usable, true),
                                                     check_item("preset_block-ads", "Ads", c.usable, false)}))
        << c.mode;
    EXPECT_EQ(rules(menu), (std::vector<MenuEntry>{check_item("rule_r1", "Work", c.usable, true),
                                                   check_item("rule_block-ads-1234", "Ad servers", c.usable, false)}))
        << c.mode;
    // The three routing entries stay enabled in each case, including those where the presets and
    // rules are disabled.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(routing(menu).at(i).enabled) << c.mode;
      EXPECT_EQ(routing(menu).at(i).checked, c.routing_checked[i]) << c.mode << " " << routing(menu).at(i).id;
    }
  }
}

TEST(TrayMenu, EveryLabelLandsOnItsEntry) {
  // Labels as a front end in another language sends them, each distinct, so a
  // label put on the wrong entry shows.
  const TrayI18n russian{"Показать окно",       "Подключить",  "Отключить", "Сервер", "Серверы",   "Режим",
                         "Режим маршрутизации", "Пресеты",     "Правила",   "Выход",  "TUN-режим", "Прокси",
                         "Глобальный",          "По правилам", "Напрямую",  "Нет"};
  // These labels also tell apart two fields that are both "Rules" in english: rules names the
  // submenu at 9, and rules_label names the second routing entry.
  TrayMenuData data{.routing_mode = "rules", .i18n = russian};
  Menu menu = build_menu(data);
  EXPECT_EQ(menu.at(0).text, "Показать окно");
  EXPECT_EQ(menu.at(2).text, "Подключить");
  EXPECT_EQ(menu.at(3).text, "Сервер: Нет");
  EXPECT_EQ(menu.at(4).text, "Серверы");
  EXPECT_EQ(servers(menu).at(0).text, "Нет");
  EXPECT_EQ(menu.at(6).text, "Режим");
  EXPECT_EQ(modes(menu).at(0).text, "TUN-режим");
  EXPECT_EQ(modes(menu).at(1).text, "Прокси");
  EXPECT_EQ(menu.at(7).text, "Режим маршрутизации");
  EXPECT_EQ(routing(menu).at(0).text, "Глобальный");
  EXPECT_EQ(routing(menu).at(1).text, "По правилам");
  EXPECT_EQ(routing(menu).at(2).text, "Напрямую");
  EXPECT_EQ(menu.at(8).text, "Пресеты");
  EXPECT_EQ(menu.at(9).text, "Правила");
  EXPECT_EQ(menu.at(11).text, "Выход");
  // Disconnect and the server name appear only now. The same data gave "Подключить" and "Сервер:
  // Нет" above, so connected picks the text at 2 and server_name replaces the "no server" label at
  // 3.
  data.connected = true;
  data.server_name = "東京";
  menu = build_menu(data);
  EXPECT_EQ(menu.at(2).text, "Отключить");
  EXPECT_EQ(menu.at(3).text, "Сервер: 東京");
}

class TrayRebuild : public testing::SandboxTest {
 protected:
  // An icon must exist before rebuild_menu can work on it. Its id has to match the one record asks
  // for, and a failed ASSERT here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(app_.tray().create_tray({.id = "main-tray", .menu = startup_menu()})); }

  TrayMenuData data(bool connected) { return {.connected = connected, .routing_mode = "global", .i18n = english()}; }
  // Returns a copy of the app's record as it is at that moment, so each check after a rebuild has
  // to call it again.
  tray::TrayRecord record() const { return *app_.tray_record("main-tray"); }

  // Each test gets a new fixture and thus a new app, so the set counters start from zero.
  testing::TestApp app_;
};

TEST_F(TrayRebuild, ImageFollowsTheConnectedFlag) {
  ASSERT_TRUE(rebuild_menu(app_.tray(), data(false)));
  EXPECT_EQ(record().image_sets, 0);  // a new icon already shows the disconnected image
  EXPECT_EQ(record().menu, build_menu(data(false)));

  // The second call with the same flag sets the menu again but not the image: after false, true,
  // true there are three menu sets and one image set. Going back to false makes it two.
  ASSERT_TRUE(rebuild_menu(app_.tray(), data(true)));
  ASSERT_TRUE(rebuild_menu(app_.tray(), data(true)));
  EXPECT_EQ(record().image, TrayImage::Connected);
  EXPECT_EQ(record().image_sets, 1);
  EXPECT_EQ(record().menu_sets, 3);

  ASSERT_TRUE(rebuild_menu(app_.tray(), data(false)));
  EXPECT_EQ(record().image, TrayImage::Disconnected);
  EXPECT_EQ(record().image_sets, 2);
}

TEST_F(TrayRebuild, ShellFailures) {
  // The image fails: its text comes back, nothing changes, and the next call
  // tries the image again.
  app_.fail_tray_image("no image");
  // The image is set before the menu, so this failure ends the rebuild while the startup menu is
  // still in place.
  EXPECT_EQ(rebuild_menu(app_.tray(), data(true)).error(), "no image");
  EXPECT_EQ(record().menu, startup_menu());
  app_.fail_tray_image("");
  ASSERT_TRUE(rebuild_menu(app_.tray(), data(true)));
  EXPECT_EQ(record().image, TrayImage::Connected);

  // The menu fails: the previous menu stays, the image change stands.
  const Menu before = record().menu;
  app_.fail_tray_menu("no menu");
  // Going from connected to disconnected changes the image first; only then does the menu fail.
  // The icon is left with the new image and the old menu.
  EXPECT_EQ(rebuild_menu(app_.tray(), data(false)).error(), "no menu");
  EXPECT_EQ(record().menu, before);
  EXPECT_EQ(record().image, TrayImage::Disconnected);
  app_.fail_tray_menu("");
  ASSERT_TRUE(rebuild_menu(app_.tray(), data(false)));
  // One set came from the switch to connected and one from the rebuild whose menu failed. The last
  // rebuild found the image already right, and the refused image attempt was not counted.
  EXPECT_EQ(record().image_sets, 2);
}

TEST(TrayRebuildWithoutIcon, Fails) {
  // Declared before the app, so the sandbox exists first and is removed last. No icon is created
  // in this test, which is what the expected error depends on.
  testing::SandboxHome home;
  testing::TestApp app;
  EXPECT_EQ(rebuild_menu(app.tray(), {.i18n = english()}).error(), "Tray icon not found");
}

// --- through the router ------------------------------------------------------

commands::Reply refresh(shell::AppHandle& app, Ordered args) {
  core::Services services(app);
  std::optional<commands::Reply> reply;
  // The callback writes to a local variable by reference, so the command has to answer before
  // refresh returns.
  commands::invoke("refresh_tray_menu", std::move(args), app, services,
                   [&](commands::Reply r) { reply = std::move(r); });
  // EXPECT lets the function go on to return an error reply, so the caller's own check fails and
  // an empty optional is not dereferenced.
  EXPECT_TRUE(reply) << "refresh_tray_menu did not answer inside the call";
  return reply ? *reply : commands::Reply(std::unexpected("no reply"));
}

TEST_F(TrayRebuild, RefreshCommand) {
  const auto labels = Ordered::parse(
      R"({"showWindow":"Fenster","connect":"Verbinden","disconnect":"Trennen","server":"Server",)"
      R"("servers":"Server","mode":"Modus","routingMode":"Routing","presets":"Vorlagen","rules":"Regeln",)"
      R"("quit":"Beenden","tun":"TUN","proxy":"Proxy","global":"Global","rulesLabel":"Regeln",)"
      R"("direct":"Direkt","noServer":"Keiner"})");
  // The keys stand in field order because the array form below is made from the values in this
  // same order. Moving one would break the second call, not the first.
  Ordered object = {{"connected", true},
                    {"serverName", "Tokyo"},
                    {"selectedServerId", "a"},
                    {"favorites", Ordered::parse(R"([{"id":"a","name":"Tokyo","status":"available"}])")},
                    {"tunMode", false},
                    {"routingMode", "rules"},
                    {"presets", Ordered::array()},
                    {"rules", Ordered::array()},
                    {"i18n", labels}};
  // The unknown "extra" argument beside "data" does not disturb the call.
  auto reply = refresh(app_, {{"data", object}, {"extra", 1}});
  ASSERT_TRUE(reply) << reply.error();
  // A successful refresh carries no result; its answer is a JSON null.
  EXPECT_EQ(*reply, nullptr);
  EXPECT_EQ(record().image, TrayImage::Connected);
  EXPECT_EQ(record().menu.at(2), item("connect_disconnect", "Trennen"));
  EXPECT_EQ(servers(record().menu).at(0), check_item("srv_a", "Tokyo", true, true));
  // Kept so that the array form can be compared with the whole menu, not just the two entries
  // checked above.
  const Menu from_object = record().menu;

  Ordered array = Ordered::array();
  for (const auto& [key, value] : object.items()) array.push_back(value);
  reply = refresh(app_, {{"data", array}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(record().menu, from_object);
  EXPECT_EQ(record().menu_sets, 2);

  const std::string prefix = "invalid args `data` for command `refresh_tray_menu`: ";
  struct Case {
    Ordered args;
    std::string error;
  };
  // A copy, so that object stays valid for the case that passes it under the wrong key.
  Ordered bad_flag = object;
  bad_flag["tunMode"] = 1;
  // The argument name is matched by exact case, so "Data" counts as missing just like an empty
  // object. Errors from reading the record arrive with the same prefix in front, for instance the
  // one for tunMode given as 1.
  for (const auto& c : {Case{Ordered::object(), prefix + "command refresh_tray_menu missing required key data"},
                        Case{{{"Data", object}}, prefix + "command refresh_tray_menu missing required key data"},
                        Case{{{"data", "menu"}}, prefix + "invalid type: string, expected struct TrayMenuData"},
                        Case{{{"data", nullptr}}, prefix + "invalid type: null, expected struct TrayMenuData"},
                        Case{{{"data", bad_flag}}, prefix + "invalid type: integer `1`, expected a boolean"}}) {
    reply = refresh(app_, c.args);
    ASSERT_FALSE(reply) << c.args.dump();
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_EQ(record().menu_sets, 2);  // no bad call reached the tray
}

}  // namespace
}  // namespace zentor::tray
