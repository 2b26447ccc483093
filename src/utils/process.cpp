#include "utils/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "utils/fd.hpp"

extern char** environ;

namespace zentor::process {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string_view trim(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

namespace {

using Fd = UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct Spawned {
  pid_t pid;
  Fd out;
  Fd err;
};

// The child's environment: ours with the command's variables set on top.
std::vector<std::string> build_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : command.env) {
      if (k == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : command.env) env.push_back(k + "=" + v);
  return env;
}

// The argument and environment arrays an exec call takes, pointing into the
// strings held beside them (so the object never moves).
struct ExecLine {
  explicit ExecLine(const Command& command) : env(build_environment(command)) {
    args.push_back(command.program);
    args.insert(args.end(), command.args.begin(), command.args.end());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ExecLine(const ExecLine&) = delete;
  ExecLine& operator=(const ExecLine&) = delete;

  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

std::expected<Spawned, int> start_with_parent_death_signal(const Command& command);

std::expected<Spawned, int> start(const Command& command) {
  if (command.parent_death_signal != 0) return start_with_parent_death_signal(command);
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
  // Descriptors that some library opened without close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // SIGPIPE is ignored in this process; the child starts with the defaults.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const ExecLine line(command);
  auto& argv = line.argv;
  auto& envp = line.envp;

  pid_t pid = 0;
  bool search = command.program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return Spawned{pid, std::move(out->read), std::move(err->read)};
}

// Runs jobs, one after the other, on one thread that is never ended: the
// parent-death signal of a child follows the thread that made it.
class LastingThread {
 public:
  template <typename F>
  auto run(F job) -> decltype(job()) {
    using R = decltype(job());
    std::optional<R> result;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        std::thread([this] { serve(); }).detach();
        started_ = true;
      }
      jobs_.push_back([&] {
        result.emplace(job());
        std::lock_guard l(done_mutex);
        done = true;
        done_cv.notify_all();
      });
    }
    cv_.notify_all();
    std::unique_lock lock(done_mutex);
    done_cv.wait(lock, [&] { return done; });
    return std::move(*result);
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

LastingThread& lasting_thread() {
  static auto* t = new LastingThread;  // used until the process ends
  return *t;
}

// fork and exec by hand, since posix_spawn cannot ask for the parent-death
// signal. Between fork and exec the child only makes async-signal-safe calls.
// An exec failure comes back as the errno on a close-on-exec pipe.
std::expected<Spawned, int> fork_with_parent_death_signal(const Command& command) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  const ExecLine line(command);
  auto& argv = line.argv;
  auto& envp = line.envp;
  bool search = command.program.find('/') == std::string::npos;
  const int death_signal = command.parent_death_signal;
  const pid_t parent = ::getpid();
  const int out_w = out->write.get(), err_w = err->write.get(), report_w = report->write.get();

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) {
    auto fail = [report_w](int e) {
      (void)!::write(report_w, &e, sizeof e);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) fail(errno);
    if (::dup2(null, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) fail(errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Everything above the three standard descriptors goes, but the report
    // pipe, which is close-on-exec.
    if (report_w > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_w - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(report_w + 1), ~0u, 0u);
    if (search) {
      ::execvpe(argv[0], argv.data(), envp.data());
    } else {
      ::execve(argv[0], argv.data(), envp.data());
    }
    fail(errno);
  }
  report->write.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report->read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_errno);
  }
  return Spawned{pid, std::move(out->read), std::move(err->read)};
}

std::expected<Spawned, int> start_with_parent_death_signal(const Command& command) {
  return lasting_thread().run([&command] { return fork_with_parent_death_signal(command); });
}

void decode_status(int status, std::optional<int>& code, std::optional<int>& sig) {
  if (WIFEXITED(status)) code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) sig = WTERMSIG(status);
}

// Spawned children by process id. An entry is marked ended the moment the
// watcher sees the child end, while it is still a zombie, so its id cannot have
// been reused yet; signals to an ended entry are refused from then on.
class Registry {
 public:
  void add(pid_t pid) {
    std::lock_guard lock(mutex_);
    ended_[pid] = false;
  }
  void mark_ended(pid_t pid) {
    std::lock_guard lock(mutex_);
    ended_[pid] = true;
  }
  bool signal(pid_t pid, int sig) {
    std::lock_guard lock(mutex_);
    auto it = ended_.find(pid);
    if (it != ended_.end() && it->second) return false;
    return ::kill(pid, sig) == 0;
  }

 private:
  std::mutex mutex_;
  std::map<pid_t, bool> ended_;
};

Registry& registry() {
  static Registry* r = new Registry();  // watcher threads may outlive static destruction
  return *r;
}

// Splits one stream into lines and hands each to the handler.
class LineSplitter {
 public:
  LineSplitter(EventKind kind, const EventHandler& handler) : kind_(kind), handler_(handler) {}
  void feed(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (data[i] == '\n') {
        emit();
      } else {
        buffer_.push_back(data[i]);
        if (buffer_.size() >= kMaxLineBytes) emit();
      }
    }
  }
  void finish() {
    if (!buffer_.empty()) emit();
  }

 private:
  void emit() {
    Event e{kind_, std::move(buffer_), std::nullopt, std::nullopt};
    buffer_.clear();
    handler_(e);
  }
  EventKind kind_;
  const EventHandler& handler_;
  std::string buffer_;
};

// Reads what is there; false at end of stream or on an error (reported).
bool read_some(int fd, LineSplitter& splitter, const EventHandler& handler) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      splitter.feed(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    handler(Event{EventKind::Error, fmt::format("failed to read process output: {}", os_error_text(errno)),
                  std::nullopt, std::nullopt});
    return false;
  }
}

void drain(int fd, LineSplitter& splitter) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      splitter.feed(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// Watches one spawned child: its two pipes and its end. Runs on its own thread.
void watch(pid_t pid, Fd out, Fd err, EventHandler handler) {
  LineSplitter out_lines(EventKind::Stdout, handler);
  LineSplitter err_lines(EventKind::Stderr, handler);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() >= 0) ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);

  bool out_open = true;
  bool err_open = true;
  bool ended = false;
  while (!ended && (out_open || err_open || pidfd.get() >= 0)) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out_open) {
      out_i = static_cast<int>(n);
      fds[n++] = {out.get(), POLLIN, 0};
    }
    if (err_open) {
      err_i = static_cast<int>(n);
      fds[n++] = {err.get(), POLLIN, 0};
    }
    if (pidfd.get() >= 0) {
      pid_i = static_cast<int>(n);
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_i >= 0 && fds[out_i].revents != 0) out_open = read_some(out.get(), out_lines, handler);
    if (err_i >= 0 && fds[err_i].revents != 0) err_open = read_some(err.get(), err_lines, handler);
    if (pid_i >= 0 && fds[pid_i].revents != 0) ended = true;
  }

  // Whatever the child wrote before it ended is in the pipes; a grandchild
  // holding them open must not delay the end. Every line is handed on before the
  // child counts as gone, so whoever waits for that sees all of its output.
  if (out_open) drain(out.get(), out_lines);
  if (err_open) drain(err.get(), err_lines);
  out_lines.finish();
  err_lines.finish();
  // Seen ended (a zombie still holds its id): refuse signals before reaping.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  registry().mark_ended(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Event done{EventKind::Terminated, {}, std::nullopt, std::nullopt};
  decode_status(status, done.code, done.signal);
  handler(done);
}

class RealRunner final : public Runner {
 public:
  std::expected<Output, std::string> output(const Command& command) override {
    auto child = start(command);
    if (!child) return std::unexpected(os_error_text(child.error()));
    Output result;
    bool out_open = true;
    bool err_open = true;
    char buf[8192];
    while (out_open || err_open) {
      pollfd fds[2];
      nfds_t n = 0;
      int out_i = -1, err_i = -1;
      if (out_open) {
        out_i = static_cast<int>(n);
        fds[n++] = {child->out.get(), POLLIN, 0};
      }
      if (err_open) {
        err_i = static_cast<int>(n);
        fds[n++] = {child->err.get(), POLLIN, 0};
      }
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      auto pump = [&](int i, int fd, std::string& into, bool& open) {
        if (i < 0 || fds[i].revents == 0) return;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
          into.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          open = false;
        }
      };
      pump(out_i, child->out.get(), result.out, out_open);
      pump(err_i, child->err.get(), result.err, err_open);
    }
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    decode_status(status, result.code, result.signal);
    return result;
  }

  std::expected<std::uint32_t, std::string> spawn(const Command& command, EventHandler on_event) override {
    auto child = start(command);
    if (!child) return std::unexpected(os_error_text(child.error()));
    registry().add(child->pid);
    pid_t pid = child->pid;
    std::thread(watch, pid, std::move(child->out), std::move(child->err), std::move(on_event)).detach();
    return static_cast<std::uint32_t>(pid);
  }

  bool signal(std::uint32_t pid, int sig) override {
    // 0 and ids above the positive range would address process groups.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    return registry().signal(static_cast<pid_t>(pid), sig);
  }
};

}  // namespace

Runner& real_runner() {
  // Never destroyed: exit handlers may still start or signal processes.
  static auto* real = new RealRunner;
  return *real;
}

}  // namespace zentor::process
