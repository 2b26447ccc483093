// What a program that died leaves behind, and what a long noisy session
// leaves: a program killed with SIGKILL while connected is mended by the next
// start of any form (its engine ended, the system proxy it set switched off),
// without touching the engines of live programs; and an engine that floods its
// error output does not grow the diagnostic log without bound.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>

#include "e2e/headless_process.hpp"
#include "e2e/headless_session.hpp"
#include "e2e/loopback.hpp"
#include "e2e/program_folder.hpp"
#include "e2e/serve_process.hpp"
#include "support/sandbox.hpp"
#include "support/test_engine.hpp"
#include "utils/log.hpp"

namespace zentor::testing {
namespace {

using Json = nlohmann::json;

class LeftBehindTest : public ProgramFolderTest {
 protected:
  // Stores the settings and the one server a connect needs. Programs started in turn on the same
  // data folder share what was stored, so a list that already has a server means the work is done
  // and nothing is added twice.
  template <typename Shell>
  void prepare(Shell& shell) {
    if (!shell.ok("list_servers").empty()) return;
    use_plain_engine_on_a_free_port(shell);
    shell.ok("add_server", {{"server", loopback_vless_server("srv-1", "First", server_.port())}});
  }

  // Lives as long as the test, so the port saved by the first prepare still answers for programs
  // started in later rounds.
  FakeProxyServer server_;
};

// The trace message prints these as numbers: 0 is Invoke, 1 is Stdio, 2 is Serve.
enum class Form { Invoke, Stdio, Serve };

TEST_F(LeftBehindTest, TheNextStartOfAnyFormMendsWhatAKilledProgramLeft) {
  // Another data folder's program, connected the whole time: none of this is its business.
  char other_template[] = "/tmp/zentor-other-XXXXXX";
  // mkdtemp writes the generated name over the X's, so the template has to be a writable array and
  // not a string literal.
  std::filesystem::path other_home = ::mkdtemp(other_template);
  HeadlessSession other({{"HOME", other_home.string()}});
  prepare(other);
  ASSERT_EQ(other.ok("connect", {{"serverId", "srv-1"}}), Json());
  // The process ids are kept and compared at the end, which also catches an engine that was
  // stopped and started again.
  auto other_engines = processes_mentioning((other_home / ".local/share/com.zentor.app/sing-box-config.json").string());
  ASSERT_EQ(other_engines.size(), 1u);

  // The killed program's engine ignores SIGTERM, so the kernel's parent-death
  // signal does not end it: only the next start's clean-up can.
  const std::map<std::string, std::string> env = {{"ZENTOR_NETWORKSETUP_STATE", proxy_state_.string()},
                                                  {"ZENTOR_ENGINE_IGNORE_SIGTERM", "1"}};
  // `killed` is Serve or Stdio here; the branch below treats everything but Serve as a stdio
  // session.
  struct Case {
    Form killed;
    Form next;
  };
  // Each form is the next start once. The rounds share one data folder and one proxy state file,
  // so a round relies on the one before it having been mended completely.
  for (const Case& c :
       {Case{Form::Serve, Form::Invoke}, Case{Form::Stdio, Form::Serve}, Case{Form::Stdio, Form::Stdio}}) {
    SCOPED_TRACE(::testing::Message() << "killed " << static_cast<int>(c.killed) << ", next "
                                      << static_cast<int>(c.next));
    if (c.killed == Form::Serve) {
      ServeProcess serve(sandbox_.home(), env, 0, test_host());
      ASSERT_TRUE(serve.wait_ready()) << serve.err();
      prepare(serve);
      ASSERT_EQ(serve.invoke("connect", {{"serverId", "srv-1"}}), (Json{{"ok", nullptr}}));
      ::kill(serve.pid(), SIGKILL);
      // The killed program must be gone before the next one starts, since the engine of a program
      // still alive is to be left alone.
      ASSERT_TRUE(serve.wait_exit());
    } else {
      HeadlessSession session(std::vector<std::pair<std::string, std::string>>(env.begin(), env.end()));
      prepare(session);
      ASSERT_EQ(session.ok("connect", {{"serverId", "srv-1"}}), Json());
      ::kill(session.pid(), SIGKILL);
      (void)session.finish();
    }
    // Proves there is something to mend. Had the engine died with its program, the check for no
    // engines after the next start would pass without any clean-up.
    ASSERT_EQ(engines().size(), 1u);
    ASSERT_EQ(wifi_proxies_on(), (std::vector<bool>{true, true, true}));

    // The next program gets the same proxy state file, so it sees the proxies left on, but not the
    // setting that makes an engine ignore SIGTERM.
    const std::map<std::string, std::string> plain = {{"ZENTOR_NETWORKSETUP_STATE", proxy_state_.string()}};
    switch (c.next) {
      case Form::Invoke: {
        auto r = run_process(headless_exe(), {"--invoke", "get_config"}, "",
                             {{"ZENTOR_NETWORKSETUP_STATE", proxy_state_.string()}});
        EXPECT_EQ(r.status, 0) << r.err;
        break;
      }
      case Form::Stdio: {
        HeadlessSession session(std::vector<std::pair<std::string, std::string>>(plain.begin(), plain.end()));
        session.ok("get_config");
        EXPECT_EQ(session.finish(), 0);
        break;
      }
      case Form::Serve: {
        ServeProcess serve(sandbox_.home(), plain);
        ASSERT_TRUE(serve.wait_ready()) << serve.err();
        ::kill(serve.pid(), SIGTERM);
        EXPECT_EQ(serve.wait_exit(), 0);
        break;
      }
    }
    // The engine may take a moment to disappear from /proc, so this polls. The proxies below are
    // read just once, because the next program has already ended in all three forms.
    EXPECT_TRUE(wait_for([&] { return engines().empty(); }));
    EXPECT_EQ(wifi_proxies_on(), (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(std::filesystem::exists(sandbox_.data_dir() / "system-proxy.json"));
  }
  EXPECT_EQ(processes_mentioning((other_home / ".local/share/com.zentor.app/sing-box-config.json").string()),
            other_engines);
  EXPECT_EQ(other.ok("get_connection_state"), "Connected");
  EXPECT_EQ(other.finish(), 0);
  // This folder lies outside the sandbox, so the test removes it itself, and only after the
  // program using it has finished.
  std::filesystem::remove_all(other_home);
}

TEST_F(LeftBehindTest, AStartBesideALiveProgramOfTheFolderLeavesItsEngineAndProxy) {
  const std::vector<std::pair<std::string, std::string>> env = {{"ZENTOR_NETWORKSETUP_STATE", proxy_state_.string()}};
  HeadlessSession live(env);
  prepare(live);
  ASSERT_EQ(live.ok("connect", {{"serverId", "srv-1"}}), Json());
  auto running = engines();
  ASSERT_EQ(running.size(), 1u);

  // Same environment and same data folder as the live session, so this start finds an engine and
  // switched-on proxies that belong to a running program.
  HeadlessSession second(env);
  second.ok("get_config");
  EXPECT_EQ(second.finish(), 0);
  // Comparing process ids rather than counting them makes a restarted engine fail too.
  EXPECT_EQ(engines(), running);
  EXPECT_EQ(wifi_proxies_on(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(live.ok("get_connection_state"), "Connected");
  EXPECT_EQ(live.finish(), 0);
}

// Unlike in the first test, the engine heeds SIGTERM, so the kernel's parent-death signal is
// enough and no further start is needed. Only the engine is checked, not the proxies, which the
// killed program had no chance to switch off.
TEST_F(LeftBehindTest, AProgramKilledWhileConnectedTakesItsEngineAlong) {
  HeadlessSession session({{"ZENTOR_NETWORKSETUP_STATE", proxy_state_.string()}});
  prepare(session);
  ASSERT_EQ(session.ok("connect", {{"serverId", "srv-1"}}), Json());
  ASSERT_EQ(engines().size(), 1u);
  ::kill(session.pid(), SIGKILL);
  (void)session.finish();
  EXPECT_TRUE(wait_for([&] { return engines().empty(); }, std::chrono::seconds(30)));
}

TEST_F(LeftBehindTest, AConnectByInvokeLeavesNoEngineAndNoProxyBehind) {
  {
    // This session only stores the server and the settings; it ends before the one-shot connect
    // below, which reads them from the data folder in a process of its own.
    HeadlessSession session({{"ZENTOR_NETWORKSETUP_STATE", proxy_state_.string()}});
    prepare(session);
    EXPECT_EQ(session.finish(), 0);
  }
  auto r = run_process(headless_exe(), {"--invoke", "connect", R"({"serverId":"srv-1"})"}, "",
                       {{"ZENTOR_NETWORKSETUP_STATE", proxy_state_.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  // No polling here: the engine has to be gone by the time the one-shot program has exited.
  EXPECT_TRUE(engines().empty());
  EXPECT_EQ(wifi_proxies_on(), (std::vector<bool>{false, false, false}));
}

TEST_F(LeftBehindTest, AnEngineFloodingItsErrorOutputKeepsTheLogBounded) {
  // Three times the limit of error lines, then one last line to wait for.
  auto flood = sandbox_.home() / "flood.txt";
  {
    // The inner block closes the stream, so the whole flood is on disk before an engine is given
    // the file.
    std::ofstream out(flood);
    const std::string filler(160, 'x');
    for (std::uintmax_t written = 0, i = 0; written < 3 * log::kRotateAboveBytes; ++i) {
      std::string line = fmt::format("ERROR[{:04}] inbound/socks[in]: connection refused {} {}\n", i % 10000, i,
                                     filler);
      out << line;
      written += line.size();
    }
    out << "ERROR[9999] the last line of the flood\n";
  }
  HeadlessSession session(
      {{"ZENTOR_NETWORKSETUP_STATE", proxy_state_.string()}, {"ZENTOR_ENGINE_STDERR_FILE", flood.string()}});
  prepare(session);
  ASSERT_EQ(session.ok("connect", {{"serverId", "srv-1"}}), Json());
  auto log_file = sandbox_.data_dir() / log::kLogFileName;
  auto old_file = sandbox_.data_dir() / log::kOldLogFileName;
  // Opens the path afresh on each call, because rotation puts a new file there. A file missing at
  // that moment reads as empty and the wait simply goes on.
  auto current_text = [&] {
    std::ifstream in(log_file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(wait_for([&] { return current_text().find("the last line of the flood") != std::string::npos; },
                       std::chrono::seconds(180)));
  // Each file passes the limit by at most one record before it is moved aside.
  const std::uintmax_t record = 512;
  // Two files of at most the limit plus one record each stay below the three limits that were
  // written. file_size throws when a file is missing, so the test also fails if no old file was
  // ever made.
  EXPECT_LE(std::filesystem::file_size(log_file) + std::filesystem::file_size(old_file),
            2 * (log::kRotateAboveBytes + record));
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
}  // namespace zentor::testing
