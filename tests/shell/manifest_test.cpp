/*
 * Pins the built-in manifest to literal values: identity, main window, content security policy and
 * the commands each window may call. The data is read both through build_manifest(), which can
 * fail with an error, and through current(), which gives a ready manifest. Because names and
 * counts are spelled out, a change to the shipped data fails here until the expected values are
 * changed with it.
 */
#include "shell/manifest.hpp"

#include <map>

#include <gtest/gtest.h>

namespace zentor::manifest {
namespace {

TEST(Manifest, BuiltInDataReadsAsShipped) {
  auto m = build_manifest();
  // A failed build ends the test here with its error, before m is dereferenced.
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->identity.product_name, "Zentor");
  EXPECT_EQ(m->identity.version, "0.2.0");
  EXPECT_EQ(m->identity.identifier, "com.zentor.app");
  EXPECT_EQ(m->identity.description, "Cross-platform VPN/proxy client");
  EXPECT_EQ(m->identity.package_name, "zentor");
  EXPECT_EQ(m->identity.authors, std::vector<std::string>{"Zentor"});

  const auto& w = m->window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Zentor");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(900, 600));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(800, 600));
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.visible && w.focus);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.transparent || w.always_on_top);

  EXPECT_EQ(m->external_bins, (std::vector<std::string>{"sing-box", "binaries/tun2proxy"}));
  EXPECT_TRUE(m->shell_open);
}

TEST(Manifest, ContentSecurityPolicyHasTenDirectivesInOrder) {
  const auto& m = current();
  EXPECT_EQ(content_security_policy(m),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: asset: https://asset.localhost; font-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost 'self' https://api.github.com; object-src 'none'; "
            "base-uri 'self'; frame-ancestors 'none'; form-action 'none'");
  const std::string digests[] = {"'sha256-AAA='", "'sha256-BBB='"};
  auto with = content_security_policy(m, digests);
  // The searched text starts at the end of default-src and runs into style-src, so it proves that
  // the digests stand in script-src, after 'self' and in the order given.
  EXPECT_NE(with.find("; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src"), std::string::npos) << with;
}

TEST(AccessList, MainWindowGetsTheDefaultSetsOnly) {
  const auto& access = current().access;
  // (module, catalogue size, allowed)
  const std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
      {"app", {14, 7}},     {"event", {4, 4}},     {"image", {5, 5}},   {"menu", {22, 22}},
      {"path", {8, 8}},     {"resources", {1, 1}}, {"tray", {11, 11}},  {"webview", {18, 4}},
      {"window", {76, 26}}, {"autostart", {3, 3}}, {"process", {2, 2}}, {"shell", {5, 1}},
  };
  // The loop below visits only the expected names, so this check is what catches an extra module.
  ASSERT_EQ(access.modules.size(), expected.size());
  std::map<std::string, std::size_t> allowed_per_module;
  for (const auto& [module, command] : access.allowed("main")) ++allowed_per_module[module];
  for (const auto& [name, counts] : expected) {
    ASSERT_TRUE(access.modules.contains(name)) << name;
    EXPECT_EQ(access.modules.find(name)->second.commands.size(), counts.first) << name;
    // A module with nothing allowed has no entry, and operator[] then gives 0, which shows as a
    // wrong count and not as a crash.
    EXPECT_EQ(allowed_per_module[name], counts.second) << name;
  }
  // The sum of the allowed column, 7+4+5+22+8+1+11+4+26+3+2+1. A grant for a module outside the
  // table would show up here.
  EXPECT_EQ(access.allowed("main").size(), 94u);
  // An unknown window label gets an empty list, not an error.
  EXPECT_TRUE(access.allowed("other").empty());
}

TEST(AccessList, WhatTheFrontEndMayAndMayNotCall) {
  const auto& access = current().access;
  struct Case {
    const char* module;
    const char* command;
    bool allowed;
  };
  // The last two rows name a module that is not among the twelve and a command made up for the
  // test: the lookup must answer false for both.
  const Case cases[] = {
      {"app", "version", true},       {"event", "listen", true},
      {"event", "unlisten", true},    {"autostart", "enable", true},
      {"autostart", "disable", true}, {"shell", "open", true},
      {"window", "is_visible", true}, {"window", "toggle_maximize", true},
      {"shell", "execute", false},    {"shell", "spawn", false},
      {"shell", "kill", false},       {"shell", "stdin_write", false},
      {"window", "close", false},     {"window", "set_size", false},
      {"window", "hide", false},      {"webview", "create_webview", false},
      {"app", "app_hide", false},     {"app", "remove_data_store", false},
      {"connect", "connect", false},  {"app", "no_such_command", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access.allows("main", c.module, c.command), c.allowed) << c.module << ":" << c.command;
  }
}

}  // namespace
}  // namespace zentor::manifest
