/*
 * Runs real child processes, mostly small shell scripts. output() waits for the child and returns
 * both streams with its exit code or signal; spawn() returns the pid at once and reports lines and
 * the end as events to a handler. Recorder stores those events under a mutex, and a test waits for
 * ended() before it reads copy(). The descriptor and signal test reads /proc and so needs Linux.
 */
#include "utils/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace zentor::process {
namespace {

using zentor::testing::wait_for;

Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, {}}; }

// Collects a spawned child's events.
struct Recorder {
  std::mutex mutex;
  std::vector<Event> events;
  EventHandler handler() {
    // The handler keeps a pointer to the recorder, which must outlive the child's last event;
    // tests wait for ended() before leaving.
    return [this](const Event& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
  }
  bool ended() {
    std::lock_guard lock(mutex);
    // Looks at the last event only, so a line delivered after the end would make this false again.
    return !events.empty() && events.back().kind == EventKind::Terminated;
  }
  std::vector<Event> copy() {
    std::lock_guard lock(mutex);
    return events;
  }
};

TEST(ProcessOutput, CollectsBothStreamsAndTheExitStatus) {
  auto out = real_runner().output(sh("printf 'a\\nb'; printf 'oops\\n' >&2; exit 3"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "a\nb");
  EXPECT_EQ(out->err, "oops\n");
  EXPECT_EQ(out->code, 3);
  EXPECT_FALSE(out->success());

  // The shell ends itself with a signal, so there is no exit code, only the signal number.
  auto killed = real_runner().output(sh("kill -TERM $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, std::nullopt);
  EXPECT_EQ(killed->signal, SIGTERM);
}

TEST(ProcessOutput, MissingProgramIsAnErrorText) {
  auto out = real_runner().output({"/nonexistent/zentor-tool", {}, {}});
  ASSERT_FALSE(out);
  // A program that cannot be started is an error of the call, not a child that ended with some
  // exit code.
  EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(real_runner().output({"zentor-no-such-tool-on-path", {}, {}}));
}

TEST(ProcessOutput, ChildGetsCleanDescriptorsSignalsAndTheGivenEnvironment) {
  // A descriptor opened without close-on-exec must still not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  // Below 3 it would be a standard stream, which the child is meant to have.
  ASSERT_GE(leaky, 3);
  ::signal(SIGPIPE, SIG_IGN);
  // An ignored signal stays ignored across exec, so the runner has to reset SIGPIPE in the child.
  // SigIgn in /proc shows what the shell started with.
  Command cmd = sh("if [ -e /proc/$$/fd/" + std::to_string(leaky) +
                   " ]; then echo leaked; else echo clean; fi; grep SigIgn /proc/$$/status; echo \"$ZENTOR_PROBE\"");
  cmd.env = {{"ZENTOR_PROBE", "probe value"}};
  auto out = real_runner().output(cmd);
  ::close(leaky);
  ASSERT_TRUE(out);
  auto lines = out->out;
  EXPECT_TRUE(lines.starts_with("clean\nSigIgn:\t")) << lines;
  EXPECT_TRUE(lines.ends_with("\nprobe value\n")) << lines;
  // The mask is 16 hex digits after the tab, with signal n at bit n - 1; SIGPIPE is 13, so bit 12,
  // or 0x1000.
  auto mask = std::stoull(lines.substr(lines.find('\t') + 1, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE must not stay ignored in the child";
}

TEST(ProcessSpawn, DeliversLinesInOrderThenTheEnd) {
  Recorder rec;
  auto pid = real_runner().spawn(sh("printf 'one\\ntwo\\r\\n'; printf 'err line\\n' >&2; printf 'tail'; exit 7"),
                                 rec.handler());
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(wait_for([&] { return rec.ended(); }));
  std::vector<std::string> out;
  std::vector<std::string> err;
  // The streams are collected separately, since two pipes have no fixed order between them.
  for (const auto& e : rec.copy()) {
    if (e.kind == EventKind::Stdout) out.push_back(e.data);
    if (e.kind == EventKind::Stderr) err.push_back(e.data);
  }
  // Just the newline is removed: "\r" stays, and the unfinished last line is still delivered.
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two\r", "tail"}));
  EXPECT_EQ(err, (std::vector<std::string>{"err line"}));
  auto last = rec.copy().back();
  EXPECT_EQ(last.code, 7);
  EXPECT_EQ(last.signal, std::nullopt);
}

TEST(ProcessSpawn, SignalReachesALiveChildAndNeverAnEndedOne) {
  Recorder rec;
  auto pid = real_runner().spawn({"sleep", {"30"}, {}}, rec.handler());
  ASSERT_TRUE(pid);
  // Signal 0 sends nothing and only asks whether the process can be signalled.
  EXPECT_TRUE(real_runner().signal(*pid, 0));
  EXPECT_TRUE(real_runner().signal(*pid, SIGTERM));
  ASSERT_TRUE(wait_for([&] { return rec.ended(); }));
  EXPECT_EQ(rec.copy().back().signal, SIGTERM);
  // Reaped: the id may belong to someone else by now.
  EXPECT_FALSE(real_runner().signal(*pid, 0));
  // To kill(), pid 0 means the caller's whole process group, so it must be refused.
  EXPECT_FALSE(real_runner().signal(0, 0));
}

TEST(ProcessSpawn, EndIsNotHeldUpByAGrandchildKeepingThePipesOpen) {
  Recorder rec;
  // The background sleep inherits the pipes and keeps them open for 30 seconds. The end must
  // therefore follow from the shell's exit, not from end of file.
  auto pid = real_runner().spawn(sh("sleep 30 & echo $!"), rec.handler());
  ASSERT_TRUE(pid);
  ASSERT_TRUE(wait_for([&] { return rec.ended(); }));
  auto events = rec.copy();
  ASSERT_GE(events.size(), 2u);
  // The first line is the sleep's pid, needed to stop it now.
  ASSERT_EQ(events.front().kind, EventKind::Stdout);
  ::kill(std::stoi(events.front().data), SIGKILL);
}

TEST(ProcessText, Trimming) {
  EXPECT_EQ(trim(" \t text \r\n"), "text");
  EXPECT_EQ(trim(" \n "), "");
}

}  // namespace
}  // namespace zentor::process
