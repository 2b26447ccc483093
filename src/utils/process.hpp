// The process seam: every child process of the program starts here.
//
// Three operations: run a program to its end collecting its output, spawn a
// program whose output arrives line by line as events, and signal a process by
// id. Tests hand a fake runner (tests/support/fake_process.hpp) to what they
// test to script outcomes without starting anything.
//
// Guarantees of the real runner:
// - programs get fixed argument lists (no shell), standard input from /dev/null,
//   default signal dispositions and an empty signal mask, and no descriptor of
//   ours beyond the three standard ones (ours are close-on-exec, and every
//   other descriptor is closed in the child as well);
// - every child is reaped: `output` waits for its own, and each spawned child
//   has a watcher thread that reaps it as soon as it ends;
// - `signal` never reaches a recycled process id: a spawned child that has been
//   seen to end counts as gone from that moment on, before it is reaped.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentor::process {

struct Command {
  // A path, or a bare name looked up on PATH.
  std::string program;
  std::vector<std::string> args;
  // Variables set (or replaced) in the child's environment on top of ours.
  std::vector<std::pair<std::string, std::string>> env;
  // When not 0 (spawn only): the signal the kernel sends the child when this
  // process ends, however it ends (kill -9 included). The child is started from
  // a thread that lives as long as the process, so the end of the thread that
  // asked for the spawn does not send it. A program run with rights from its
  // file (file capabilities, a set-id bit) loses the setting at its start.
  int parent_death_signal = 0;
};

struct Output {
  std::string out;            // standard output, raw bytes
  std::string err;            // standard error, raw bytes
  std::optional<int> code;    // exit code; none when a signal ended the process
  std::optional<int> signal;  // the signal that ended it, if one did
  bool success() const { return code.has_value() && *code == 0; }
};

enum class EventKind { Stdout, Stderr, Error, Terminated };

struct Event {
  EventKind kind;
  // Stdout / Stderr: one line as raw bytes, without its "\n" (a very long line
  // arrives in pieces of at most kMaxLineBytes). Error: a description of a read
  // failure on the child's pipes.
  std::string data;
  // Terminated only: how the process ended.
  std::optional<int> code;
  std::optional<int> signal;
};

inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Called on the child's own watcher thread, in order; Terminated is the last
// event and comes once, after every line of output the child wrote.
using EventHandler = std::function<void(const Event&)>;

class Runner {
 public:
  virtual ~Runner() = default;

  // Runs the program to its end and collects both streams and the exit status.
  // Fails with the system's error text (such as "No such file or directory
  // (os error 2)") when it cannot be started. Blocks the calling thread.
  virtual std::expected<Output, std::string> output(const Command& command) = 0;

  // Starts the program and returns its process id at once; its output lines and
  // its end reach the handler on a thread of its own. The process keeps running
  // when nobody waits for it; it is reaped when it ends.
  virtual std::expected<std::uint32_t, std::string> spawn(const Command& command, EventHandler on_event) = 0;

  // Sends the signal (0 only tests for existence) to the process. True when it
  // was delivered; false when the process is gone (including a spawned child
  // that has ended) or may not be signalled.
  virtual bool signal(std::uint32_t pid, int sig) = 0;
};

// The runner that starts real processes. Whoever starts children takes a
// runner from its caller (the services' seams; tests hand in a fake).
Runner& real_runner();

// A system error number as the program shows it: "{text} (os error {n})".
std::string os_error_text(int err);

// The text without white space at either end.
std::string_view trim(std::string_view text);

}  // namespace zentor::process
