// The headless shell: the native side with no window, driven from the command
// line. Same start-up, states, setup hook, router and events as the program.
//
//   zentor-headless --invoke NAME [JSON-ARGS]
//     Runs one command (JSON-ARGS defaults to {}). Success: the compact JSON
//     reply and a newline on stdout, status 0. Failure: the error text and a
//     newline on stderr, status 1. Nothing else is printed; unparsable
//     JSON-ARGS or a bad command line give a usage text on stderr and status 2.
//     A command that started an engine or set the system proxy (a connect)
//     has both stopped before the exit, so nothing outlives the run.
//   zentor-headless --stdio
//     Reads one request per line on stdin, {"id":N,"cmd":"NAME","args":{...}},
//     and writes one line per reply, {"id":N,"ok":VALUE} or {"id":N,"err":"TEXT"},
//     and one per event, {"event":"NAME","payload":VALUE}. Main-thread commands
//     run in order on the main thread, task commands concurrently on the
//     runtime. At end of input it waits for every reply, then exits 0; running
//     background work does not hold it open. stdout carries only these lines.
//     SIGTERM, SIGINT and SIGHUP quit as under --serve.
//   zentor-headless --serve [PORT]
//     Serves the embedded front end and the bridge over HTTP on 127.0.0.1 at
//     PORT (default 1420; 0 picks a free one; shell/serve.hpp), so that a
//     browser drives the native side. Once it listens it prints the session's
//     address "[serve] open http://127.0.0.1:PORT/?token=TOKEN" on stderr and
//     "http://127.0.0.1:PORT/" on stdout, then serves until SIGTERM, SIGINT
//     or SIGHUP, which quit as the tray's Quit does (shell/quit.hpp):
//     the engine stopped, the system proxy off, the exit line last on stderr,
//     status 0. A port that cannot be bound: the reason on stderr, status 1.
//
//   At the end of a --stdio session that left an engine running or a system
//   proxy set, the same steps run before the exit (with the exit line).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/services.hpp"
#include "shell/app_handle.hpp"

namespace zentor::shell {

class HeadlessApp final : public MemoryTrayApp {
 public:
  using EventSink = std::function<void(std::string_view event, const nlohmann::json& payload)>;

  // Events go to the sink (dropped when it is empty). The sink may be called
  // from any thread.
  explicit HeadlessApp(EventSink sink = {});

  // Queues the function for the thread running run_until.
  void post_main(std::function<void()> fn) override;
  // Records the request (exit_requested) and wakes run_until.
  void request_exit(int status) override;

  // Runs posted work in order on the calling thread, which becomes the main
  // thread, until `done` holds. `done` is checked before each piece of work and
  // after every wake().
  void run_until(const std::function<bool()>& done);
  void wake();

 protected:
  void deliver(std::string_view event, const nlohmann::json& payload) override;

 private:
  EventSink sink_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  unsigned long wakes_ = 0;
};

// The "{"event":...,"payload":...}" line of one event, without the newline.
std::string event_line(std::string_view event, const nlohmann::json& payload);

// The whole zentor-headless program; returns only on a usage error (status 2).
// Every other outcome ends the process with its status. The services get the
// seams given (the real ones unless a test program hands in its fakes).
int headless_main(int argc, char** argv, core::Seams seams = {});

}  // namespace zentor::shell
