/*
 * Formats records and passes them through one process-wide filter to one process-wide sink. A call
 * to write tests the filter and copies the sink under a shared lock, then runs the sink with that
 * lock released. install swaps filter and sink together under the exclusive lock, and both
 * start-up and Capture go through it. init_from_environment picks the sink: a size-limited file in
 * the data folder or, when that cannot be had, standard output. Until install has run, the sink is
 * empty and records are dropped.
 */
#include "utils/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "utils/fd.hpp"
#include "utils/paths.hpp"

namespace zentor::log {
namespace {

// Compares whole words in lower case: "Warn" gives Warn, "warning" gives nullopt, which
// Filter::parse takes as a target name or, after "=", as an error.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A shared prefix is not enough; the match must end at the target's end or at "::". So "a::b"
// covers "a::b::c" but not "a::bc", where the text after the prefix is "c".
bool target_covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

struct Global {
  std::shared_mutex mutex;  // guards filter and sink
  Filter filter = Filter::info();
  Sink sink;
};

Global& global() {
  static Global* g = new Global();  // never destroyed: records may be written during exit
  return *g;
}

// Copies of the returned sink share one mutex through the shared_ptr; write copies the sink for
// each record it lets through, so a mutex per copy would guard nothing.
Sink stdout_sink(bool colour) {
  auto mutex = std::make_shared<std::mutex>();
  return [mutex, colour](const Record& r) {
    std::string line = format_line(r, colour);
    std::lock_guard lock(*mutex);
    write_all(STDOUT_FILENO, line);
  };
}

}  // namespace

std::string_view level_column(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "  OFF";
}

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  f.default_ = Level::Error;  // as in the usual syntax: unnamed targets log errors only
  bool any = false;
  size_t start = 0;
  // With "warn,a::b=debug" the first comma is at 4, so the parts are "warn" and the text from 5
  // on, giving default Warn and a Debug directive for "a::b". After the last part, start becomes
  // size + 1, which ends the loop.
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    std::string_view part = trim(
        spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "info" can't name a target. A bare "a::b" logs that
      // target at Trace and leaves the others at Error.
      if (auto level = parse_level(part)) {
        f.default_ = *level;
      } else {
        if (part.find_first_of(" []{}") != std::string_view::npos) return std::nullopt;
        f.directives_.emplace_back(std::string(part), Level::Trace);
      }
    } else {
      std::string_view target = trim(part.substr(0, eq));
      auto level = parse_level(trim(part.substr(eq + 1)));
      if (target.empty() || !level) return std::nullopt;
      f.directives_.emplace_back(std::string(target), *level);
    }
    any = true;
  }
  // A spec of only blanks and commas is refused, so init_from_environment falls back to info
  // rather than to errors only.
  if (!any) return std::nullopt;
  return f;
}

Filter Filter::info() {
  Filter f;
  f.default_ = Level::Info;
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  Level limit = default_;
  size_t best = 0;
  bool matched = false;
  for (const auto& [prefix, lvl] : directives_) {
    // With ">=", the later of two equally long matches wins: "a=warn,a=debug" gives Debug for "a".
    // The default counts only when nothing matches, so "debug,a=error" still silences warnings
    // from "a".
    if (target_covers(prefix, target) && (!matched || prefix.size() >= best)) {
      best = prefix.size();
      limit = lvl;
      matched = true;
    }
  }
  // Higher numbers are more verbose: under limit Warn (2), Error (1) passes and Info (3) does not.
  // Level::Off is 0 and would pass every limit, hence its own test.
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(limit);
}

std::string format_line(const Record& record, bool colour) {
  std::string time;
  {
    using namespace std::chrono;
    auto since = record.time.time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto micros = duration_cast<microseconds>(since - secs).count();
    // duration_cast truncates toward zero, so times before 1970 leave a negative remainder. At
    // -0.25 s, secs is 0 and micros -250000; borrowing a second gives -1 and 750000, printed as
    // 23:59:59.750000.
    if (micros < 0) {
      secs -= seconds(1);
      micros += 1'000'000;
    }
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    char buf[64];
    if (gmtime_r(&t, &tm) != nullptr && std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) > 0) {
      time = fmt::format("{}.{:06}Z", buf, micros);
    } else {
      time = "<unknown time>";
    }
  }
  std::string_view level = level_column(record.level);
  std::string level_text;
  if (colour) {
    const char* code = "";
    switch (record.level) {
      case Level::Error: code = "\x1b[31m"; break;
      case Level::Warn: code = "\x1b[33m"; break;
      case Level::Info: code = "\x1b[32m"; break;
      case Level::Debug: code = "\x1b[34m"; break;
      default: code = "\x1b[35m"; break;
    }
    level_text = fmt::format("{}{}\x1b[0m", code, level);
  } else {
    level_text = std::string(level);
  }
  return fmt::format("{} {} {}: {}\n", time, level_text, record.target, record.message);
}

void install(Filter filter, Sink sink) {
  auto& g = global();
  std::unique_lock lock(g.mutex);
  g.filter = std::move(filter);
  g.sink = std::move(sink);
}

bool enabled(Level level, std::string_view target) {
  auto& g = global();
  std::shared_lock lock(g.mutex);
  return g.sink && g.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string message) {
  Record record{level, std::string(target), std::move(message), std::chrono::system_clock::now()};
  Sink sink;
  {
    auto& g = global();
    std::shared_lock lock(g.mutex);
    // emit has already asked enabled to save the formatting, but another install may have come in
    // between, and write can also be called directly.
    if (!g.sink || !g.filter.enabled(level, target)) return;
    sink = g.sink;
  }
  // Runs outside the lock, so a slow sink doesn't hold up install, and a sink that itself logs or
  // installs can't deadlock on the global mutex. The copy also keeps a captured RotatingFile alive
  // if the sink is replaced meanwhile.
  sink(record);
}

namespace {

// The log file, moved aside as at start-up whenever it has grown past the limit
// while running, so a noisy session keeps the file and its one old copy within
// twice the limit (plus one record each). Several programs may share the file:
// one that finds the file already moved by another just opens the new one.
class RotatingFile {
 public:
  RotatingFile(int fd, std::filesystem::path file, std::filesystem::path old)
      : fd_(fd), file_(std::move(file)), old_(std::move(old)) {}

  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    struct stat st {};
    // The size is tested before the write, so a file may pass the limit by one record and is moved
    // when the next one arrives.
    if (::fstat(fd_, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kRotateAboveBytes) rotate(st);
    write_all(fd_, line);
  }

 private:
  void rotate(const struct stat& current) {
    struct stat named {};
    // Device and inode tell whether the name still leads to our open file. If another program has
    // moved it, renaming again would push its new file over the old copy.
    bool still_named = ::stat(file_.c_str(), &named) == 0 && named.st_dev == current.st_dev &&
                       named.st_ino == current.st_ino;
    // When the rename fails, fd_ stays as it is and records keep going to the oversized file; the
    // next write tries again.
    if (still_named && ::rename(file_.c_str(), old_.c_str()) != 0) return;
    int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // The old descriptor is closed only once the new one is open, so fd_ stays usable. On failure,
    // records go on into the moved file, and the next write retries the open.
    if (fd < 0) return;
    ::close(fd_);
    fd_ = fd;
  }

  std::mutex mutex_;
  int fd_;
  std::filesystem::path file_;
  std::filesystem::path old_;
};

}  // namespace

InitOutcome init_from_environment() {
  std::optional<Filter> filter;
  if (const char* spec = std::getenv(kFilterVariable); spec != nullptr) filter = Filter::parse(spec);
  if (!filter) filter = Filter::info();

  InitOutcome outcome;
  if (auto dir = paths::resolve_data_dir(); dir) {
    std::error_code ec;
    // Errors are not checked here: if the folder can't be made, the open below fails and logging
    // goes to standard output.
    std::filesystem::create_directories(*dir, ec);
    ::chmod(dir->c_str(), 0700);
    auto file = *dir / kLogFileName;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kRotateAboveBytes) {
      ::rename(file.c_str(), (*dir / kOldLogFileName).c_str());
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      auto sink = std::make_shared<RotatingFile>(fd, file, *dir / kOldLogFileName);
      // std::function needs a copyable callable, and RotatingFile holds a mutex, so the sink
      // captures a shared_ptr and its copies all write through the same object.
      install(*filter, [sink](const Record& r) { sink->write(format_line(r, false)); });
      outcome.to_file = true;
      outcome.file = file;
      return outcome;
    }
  }
  const char* no_colour = std::getenv("NO_COLOR");
  install(Filter::info(), stdout_sink(no_colour == nullptr || no_colour[0] == '\0'));
  return outcome;
}

// Bypasses filter and sink, so the message appears even before install or with logging off.
void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  write_all(STDERR_FILENO, line);
  std::_Exit(101);
}

struct Capture::Impl {
  mutable std::mutex mutex;
  std::vector<Record> records;
  Filter saved_filter = Filter::info();
  Sink saved_sink;
};

Capture::Capture() : impl_(new Impl) {
  auto& g = global();
  {
    // The shared lock must end with this block: install takes the same mutex exclusively, and
    // holding both on one thread would deadlock.
    std::shared_lock lock(g.mutex);
    impl_->saved_filter = g.filter;
    impl_->saved_sink = g.sink;
  }
  Impl* impl = impl_;
  install(*Filter::parse("trace"), [impl](const Record& r) {
    std::lock_guard lock(impl->mutex);
    impl->records.push_back(r);
  });
}

Capture::~Capture() {
  // Puts back what the constructor saved, so nested captures must end in reverse order. This comes
  // before the delete because the capturing sink holds the raw Impl pointer.
  install(impl_->saved_filter, impl_->saved_sink);
  delete impl_;
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

bool Capture::contains(std::string_view text) const {
  std::lock_guard lock(impl_->mutex);
  return std::any_of(impl_->records.begin(), impl_->records.end(),
                     [&](const Record& r) { return r.message.find(text) != std::string::npos; });
}

std::string Capture::text() const {
  std::lock_guard lock(impl_->mutex);
  std::string out;
  for (const auto& r : impl_->records) out += format_line(r, false);
  return out;
}

void Capture::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
}

}  // namespace zentor::log
