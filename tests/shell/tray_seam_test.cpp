// The application handle's in-memory tray: what zentor-headless and the tests
// use in place of a drawn tray icon.
#include <gtest/gtest.h>

#include "support/test_app.hpp"
#include "tray/menu.hpp"

namespace zentor::shell {
namespace {

TEST(InMemoryTray, CreateSetAndReadBack) {
  testing::TestApp app;
  EXPECT_FALSE(app.tray().has_tray("main-tray"));
  EXPECT_EQ(app.tray().set_tray_image("main-tray", tray::TrayImage::Connected).error(), "Tray icon not found");
  EXPECT_EQ(app.tray().set_tray_menu("main-tray", {}).error(), "Tray icon not found");

  ASSERT_TRUE(app.tray().create_tray({.id = "main-tray", .menu = tray::startup_menu(), .tooltip = "Zentor"}));
  EXPECT_TRUE(app.tray().has_tray("main-tray"));
  EXPECT_EQ(app.tray().create_tray({.id = "main-tray"}).error(), "Tray icon main-tray already exists");

  auto record = app.tray_record("main-tray");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->image, tray::TrayImage::Disconnected);
  EXPECT_EQ(record->menu, tray::startup_menu());
  EXPECT_EQ(record->tooltip, "Zentor");
  EXPECT_EQ(record->image_sets, 0);
  EXPECT_EQ(record->menu_sets, 0);

  tray::Menu menu = {tray::item("quit", "Beenden")};
  ASSERT_TRUE(app.tray().set_tray_image("main-tray", tray::TrayImage::Connected));
  ASSERT_TRUE(app.tray().set_tray_menu("main-tray", menu));
  record = app.tray_record("main-tray");
  EXPECT_EQ(record->image, tray::TrayImage::Connected);
  EXPECT_EQ(record->menu, menu);
  EXPECT_EQ(record->image_sets, 1);
  EXPECT_EQ(record->menu_sets, 1);

  // A failing shell call leaves the tray as it was.
  app.fail_tray_menu("menu broke");
  EXPECT_EQ(app.tray().set_tray_menu("main-tray", tray::startup_menu()).error(), "menu broke");
  EXPECT_EQ(app.tray_record("main-tray")->menu, menu);
}

TEST(InMemoryTray, OnlyEnabledItemsOfTheCurrentMenuCanBeClicked) {
  testing::TestApp app;
  std::vector<std::string> clicked;
  ASSERT_TRUE(app.tray().create_tray({.id = "main-tray",
                                      .menu = {tray::item("show_window", "Show"), tray::separator(),
                                               tray::submenu("Servers", {tray::check_item("srv_a b", "A", true, true),
                                                                         tray::check_item("srv_x", "X", false, false)}),
                                               tray::item("current_server", "Server: None", false)},
                                      .on_menu_event = [&](const std::string& id) { clicked.push_back(id); }}));

  EXPECT_TRUE(app.click_tray_item("main-tray", "show_window"));
  EXPECT_TRUE(app.click_tray_item("main-tray", "srv_a b"));  // inside a submenu
  for (auto id : {"srv_x", "current_server", "Servers", "", "missing"}) {
    EXPECT_FALSE(app.click_tray_item("main-tray", id)) << id;
  }
  EXPECT_FALSE(app.click_tray_item("other-tray", "show_window"));
  EXPECT_EQ(clicked, (std::vector<std::string>{"show_window", "srv_a b"}));

  // After a menu change only the new items exist.
  ASSERT_TRUE(app.tray().set_tray_menu("main-tray", {tray::item("quit", "Quit")}));
  EXPECT_FALSE(app.click_tray_item("main-tray", "show_window"));
  EXPECT_TRUE(app.click_tray_item("main-tray", "quit"));
  EXPECT_EQ(clicked.back(), "quit");
}

}  // namespace
}  // namespace zentor::shell
