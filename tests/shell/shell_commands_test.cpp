#include "shell/shell_commands.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/autostart.hpp"
#include "support/fake_process.hpp"
#include "support/sandbox.hpp"
#include "support/test_app.hpp"

namespace zentor::shell {
namespace {

class ShellCommandsTest : public zentor::testing::SandboxTest {
 protected:
  commands::Reply call(std::string_view name, std::string_view args = "{}") {
    return invoke_shell_command(name, json::Ordered::parse(args), app_, runner_);
  }
  zentor::testing::FakeRunner runner_;
  zentor::testing::TestApp app_;
};

TEST_F(ShellCommandsTest, VersionAndUnknownNames) {
  EXPECT_TRUE(is_shell_command("shell:app_version"));
  EXPECT_FALSE(is_shell_command("get_config"));
  EXPECT_EQ(call("shell:app_version").value(), "0.2.0");
  EXPECT_EQ(call("shell:execute").error(), "Command shell:execute not found");
  EXPECT_EQ(call("shell:").error(), "Command shell: not found");
}

TEST_F(ShellCommandsTest, OpenUrlHandsOnlyWebAndMailAddressesToTheSystemHandler) {
  auto& runner = runner_;
  EXPECT_EQ(call("shell:open_url", R"({"path":"https://example.com/a?b=c"})").value(), nullptr);
  ASSERT_EQ(runner.spawns().size(), 1u);
  EXPECT_EQ(runner.spawns()[0].program, "xdg-open");
  EXPECT_EQ(runner.spawns()[0].args, std::vector<std::string>{"https://example.com/a?b=c"});

  const char* refused[] = {
      "file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", "https:", "http:/x", "https://a\nb", "-h", ""};
  for (const char* address : refused) {
    json::Ordered args = {{"path", address}};
    auto reply = invoke_shell_command("shell:open_url", args, app_, runner_);
    ASSERT_FALSE(reply) << address;
    EXPECT_EQ(reply.error(),
              std::string("Not allowed to open ") + address + ": only http, https and mailto addresses are opened");
  }
  EXPECT_TRUE(check_openable("HTTP://EXAMPLE.COM"));
  EXPECT_TRUE(check_openable("mailto:support@example.com"));
  EXPECT_EQ(runner.spawns().size(), 1u) << "no refused address reached the handler";

  EXPECT_EQ(call("shell:open_url").error(),
            "invalid args `path` for command `shell:open_url`: command shell:open_url missing required key path");
}

TEST_F(ShellCommandsTest, OpenUrlReportsAHandlerThatCannotStart) {
  auto& runner = runner_;
  runner.on_spawn([](const process::Command&) -> std::expected<std::uint32_t, std::string> {
    return std::unexpected(std::string("No such file or directory (os error 2)"));
  });
  EXPECT_EQ(call("shell:open_url", R"({"path":"https://example.com"})").error(),
            "Failed to open https://example.com: No such file or directory (os error 2)");
}

TEST_F(ShellCommandsTest, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  auto entry = sandbox_.home() / ".config" / "autostart" / "com.zentor.app.desktop";
  EXPECT_EQ(call("shell:autostart_enabled").value(), false);
  EXPECT_EQ(call("shell:autostart_disable").value(), nullptr) << "disabling twice is no error";
  EXPECT_EQ(call("shell:autostart_enable").value(), nullptr);
  EXPECT_EQ(call("shell:autostart_enabled").value(), true);
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::stringstream text;
  text << std::ifstream(entry).rdbuf();
  EXPECT_NE(text.str().find("Exec=\"" + (zentor::testing::bin_dir() / "zentor").string() + "\"\n"), std::string::npos)
      << text.str();
  EXPECT_EQ(call("shell:autostart_disable").value(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(call("shell:autostart_enabled").value(), false);
}

TEST_F(ShellCommandsTest, AutostartFolderFollowsXdgConfigHome) {
  struct Case {
    const char* xdg;  // nullptr: unset
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {nullptr, sandbox_.home() / ".config/autostart/com.zentor.app.desktop"},
      {"relative/not/used", sandbox_.home() / ".config/autostart/com.zentor.app.desktop"},
      {"/custom/config", "/custom/config/autostart/com.zentor.app.desktop"},
  };
  for (const auto& c : cases) {
    if (c.xdg)
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(autostart::entry_path().value(), c.expected);
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(call("shell:autostart_enable").error(),
            "Failed to enable launch at login: Failed to find the autostart folder: neither XDG_CONFIG_HOME nor HOME "
            "is set");
}

TEST(AutostartEntry, ExecLineQuotesTheProgramPath) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/opt/zentor/zentor", R"(Exec="/opt/zentor/zentor")"},
      {"/home/a b/zentor", R"(Exec="/home/a b/zentor")"},
      {"/p/100%/z", R"(Exec="/p/100%%/z")"},
      {"/p/$x`y\"z/zentor", R"(Exec="/p/\\$x\\`y\\"z/zentor")"},
      {"/p/back\\slash", R"(Exec="/p/back\\\\slash")"},
  };
  for (const auto& c : cases) {
    auto text = autostart::desktop_entry(c.path);
    EXPECT_NE(text.find(std::string(c.exec) + "\n"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  }
  EXPECT_EQ(autostart::enable("/p/line\nbreak").error(),
            "Failed to enable launch at login: the program path holds a control character");
}

}  // namespace
}  // namespace zentor::shell
