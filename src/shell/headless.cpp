#include "shell/headless.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app.hpp"
#include "commands/router.hpp"
#include "shell/quit.hpp"
#include "shell/request.hpp"
#include "shell/serve.hpp"
#include "utils/fd.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace zentor::shell {
namespace {

std::mutex& output_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

void write_fd(int fd, std::string_view data) {
  std::lock_guard lock(output_mutex());
  (void)write_all(fd, data);
}

void write_line(int fd, std::string line) {
  line += '\n';
  write_fd(fd, line);
}

// Ends the process without running static destructors: runtime tasks (pollers,
// watchers) may still be running and must not hold the process open.
[[noreturn]] void finish(int status) { std::_Exit(status); }

int usage() {
  write_line(STDERR_FILENO, "usage: zentor-headless --invoke NAME [JSON-ARGS] | --stdio | --serve [PORT]");
  return 2;
}

// The shell's start-up, minus the window. Records never go to stdout here: when
// the log file cannot be used, --stdio logs to stderr and --invoke drops them.
core::Services& start(HeadlessApp& app, bool stderr_fallback, core::Seams seams, app::DesktopSetup setup_options = {}) {
  app::start_process(stderr_fallback ? app::LogFallback::Stderr : app::LogFallback::Drop);
  auto& services = app::build_services(app, std::move(seams));
  if (auto setup = app::setup_app(app, services, std::move(setup_options)); !setup) {
    write_line(STDERR_FILENO,
               fmt::format("Failed to setup app: error encountered during setup hook: {}", setup.error()));
    finish(101);
  }
  return services;
}

// Whether the session left an engine running or a system proxy set.
bool started_engine_or_proxy(core::Services& services) {
  if (services.proxy.held_ports()) return true;
  auto kind = services.supervisor.status().kind;
  return services.supervisor.pid() || kind == core::SidecarStatus::Kind::Starting ||
         kind == core::SidecarStatus::Kind::Running || kind == core::SidecarStatus::Kind::Stopping;
}

int run_invoke(std::string_view name, std::string_view args_text, core::Seams seams) {
  auto args = parse_request_args(args_text);
  if (!args) {
    write_line(STDERR_FILENO, fmt::format("invalid JSON-ARGS: {}", args.error()));
    return usage();
  }
  auto app = std::make_unique<HeadlessApp>();
  auto& services = start(*app, false, std::move(seams));
  std::atomic<bool> replied{false};
  commands::Reply reply;
  commands::invoke(name, std::move(*args), *app, services, [&](commands::Reply r) {
    reply = std::move(r);
    replied = true;
    app->wake();
  });
  app->run_until([&] { return replied.load(); });
  // One command is the whole run: an engine or a system proxy it started (a
  // connect) goes with it, as at the end of a --stdio session.
  if (started_engine_or_proxy(services)) stop_engine_and_proxy(services);
  if (reply) {
    write_line(STDOUT_FILENO, std::move(*reply).take_text());
    finish(0);
  }
  write_line(STDERR_FILENO, reply.error());
  finish(1);
}

struct StdioSession {
  HeadlessApp* app = nullptr;
  core::Services* services = nullptr;
  std::atomic<long> outstanding{0};
  std::atomic<bool> input_ended{false};

  void reply(const json::Ordered& id, commands::Reply r) {
    json::Ordered head = json::Ordered::object();
    head["id"] = id;
    auto line = commands::reply_line_parts(std::move(head), std::move(r));
    std::lock_guard lock(output_mutex());
    (void)(write_all(STDOUT_FILENO, line.head) && write_all(STDOUT_FILENO, line.text) &&
           write_all(STDOUT_FILENO, line.tail) && write_all(STDOUT_FILENO, "\n"));
  }

  // Runs on the main thread, one request line at a time.
  void handle(const std::string& text) {
    // A line without an id cannot be answered: it is reported on stderr. One
    // refused for its depth was never parsed: its reply carries a null id.
    auto request = parse_request(text);
    if (!request) {
      auto& refusal = request.error();
      if (refusal.too_deep || refusal.id) {
        reply(refusal.id.value_or(json::Ordered()), std::unexpected(std::move(refusal.message)));
      } else {
        write_line(STDERR_FILENO, fmt::format("zentor-headless: ignored input line: {}", refusal.message));
      }
      return;
    }
    if (!request->id) {
      write_line(STDERR_FILENO, "zentor-headless: ignored input line: not an object with an `id`");
      return;
    }
    ++outstanding;
    auto reply_to = [this, id = std::move(*request->id)](commands::Reply r) {
      reply(id, std::move(r));
      --outstanding;
      app->wake();
    };
    commands::invoke(request->name, std::move(request->args), *app, *services, std::move(reply_to));
  }
};

int run_stdio(core::Seams seams) {
  auto* session = new StdioSession;  // shared with the reader thread until the process ends
  auto* app = new HeadlessApp([](std::string_view event, const nlohmann::json& payload) {
    write_line(STDOUT_FILENO, event_line(event, payload));
  });
  session->app = app;
  auto& services = start(*app, true, std::move(seams));
  session->services = &services;

  std::thread([session, app] {
    std::string pending;
    char buf[65536];
    auto flush_line = [&](std::string line) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) return;
      app->post_main([session, line = std::move(line)] { session->handle(line); });
    };
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        flush_line(pending.substr(start, nl - start));
      }
      pending.erase(0, start);
    }
    if (!pending.empty()) flush_line(std::move(pending));
    app->post_main([session] { session->input_ended = true; });
  }).detach();

  if (auto watching = quit_on_signals(*app, services); !watching) write_line(STDERR_FILENO, watching.error());
  app->run_until([session, app] {
    return (session->input_ended.load() && session->outstanding.load() == 0) || app->exit_requested().has_value();
  });
  // A quit signal: its quit has run (proxy off, engine stopped).
  if (auto status = app->exit_requested()) {
    end_process_once(*status, [app, &services] { app::on_exit(*app, services); });
  }
  // No engine (least of all a privileged one) outlives the session that
  // started it, and the desktop is not left pointing at its ports.
  if (started_engine_or_proxy(services)) {
    stop_engine_and_proxy(services);
    end_process_once(0, [app, &services] { app::on_exit(*app, services); });
  }
  finish(0);
}

std::atomic<BridgeServer*> serving{nullptr};

[[noreturn]] void run_serve(std::uint16_t port, core::Seams seams) {
  auto* app = new HeadlessApp([](std::string_view event, const nlohmann::json& payload) {
    if (auto* server = serving.load()) server->publish(event, payload);
  });
  app::DesktopSetup served;
  served.read_servers_ahead = true;  // the served page opens on the main screen too
  // GCC 12 warns that moving `served` may copy the unset payload of its empty
  // show_requests optional (-Wmaybe-uninitialized); the move only reads the
  // payload of an optional that holds one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  auto& services = start(*app, true, std::move(seams), std::move(served));
#pragma GCC diagnostic pop
  auto* server = new BridgeServer([app, &services](std::string name, json::Ordered args, commands::Resolver resolve) {
  // GCC 12 at -O3 warns that this comparison may read bytes of `name` that
  // were never set (-Wmaybe-uninitialized); it reads at most name.size().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    const bool shell_command = name.starts_with("shell:");
#pragma GCC diagnostic pop
    if (shell_command) {
      resolve(headless_shell_command(name, args));
      return;
    }
    app->post_main(
        [app, &services, name = std::move(name), args = std::move(args), resolve = std::move(resolve)]() mutable {
          commands::invoke(name, std::move(args), *app, services, std::move(resolve));
        });
  });
  auto bound = server->start(port);
  if (!bound) {
    write_line(STDERR_FILENO, bound.error());
    finish(1);
  }
  serving = server;
  auto watching = quit_on_signals(*app, services);
  if (!watching) {
    write_line(STDERR_FILENO, watching.error());
    finish(1);
  }
  write_line(STDERR_FILENO, fmt::format("[serve] open http://127.0.0.1:{}/?token={}", *bound, server->token()));
  write_line(STDOUT_FILENO, fmt::format("http://127.0.0.1:{}/", *bound));
  app->run_until([app] { return app->exit_requested().has_value(); });
  end_process_once(*app->exit_requested(), [app, &services] { app::on_exit(*app, services); });
}

}  // namespace

HeadlessApp::HeadlessApp(EventSink sink) : sink_(std::move(sink)) {}

void HeadlessApp::post_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void HeadlessApp::request_exit(int status) {
  AppHandle::request_exit(status);
  wake();
}

void HeadlessApp::wake() {
  {
    std::lock_guard lock(mutex_);
    ++wakes_;
  }
  cv_.notify_all();
}

void HeadlessApp::run_until(const std::function<bool()>& done) {
  for (;;) {
    unsigned long seen;
    {
      std::lock_guard lock(mutex_);
      seen = wakes_;
    }
    // Checked after taking the wake count, so a wake() that follows the change
    // `done` looks at is never missed.
    if (done()) return;
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !queue_.empty() || wakes_ != seen; });
      if (queue_.empty()) continue;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

void HeadlessApp::deliver(std::string_view event, const nlohmann::json& payload) {
  if (sink_) sink_(event, payload);
}

std::string event_line(std::string_view event, const nlohmann::json& payload) {
  return fmt::format("{{\"event\":{},\"payload\":{}}}", json::compact(nlohmann::json(std::string(event))),
                     json::compact(payload));
}

int headless_main(int argc, char** argv, core::Seams seams) {
  if (argc >= 3 && argc <= 4 && std::string_view(argv[1]) == "--invoke") {
    return run_invoke(argv[2], argc == 4 ? std::string_view(argv[3]) : std::string_view("{}"), std::move(seams));
  }
  if (argc == 2 && std::string_view(argv[1]) == "--stdio") return run_stdio(std::move(seams));
  if ((argc == 2 || argc == 3) && std::string_view(argv[1]) == "--serve") {
    std::uint16_t port = 1420;
    if (argc == 3) {
      std::string_view text = argv[2];
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (ec != std::errc() || end != text.data() + text.size()) return usage();
    }
    run_serve(port, std::move(seams));
  }
  return usage();
}

}  // namespace zentor::shell
