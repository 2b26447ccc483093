/*
 * Turns the engine's raw output into log records, error texts and signals for the upstream
 * monitor. Two paths run through it: check_engine_config runs the engine's check command and words
 * its failure, while log_singbox_stderr_line grades one stderr line, logs it and passes connection
 * results on. Both clean the text with strip_control_sequences before matching, since colour codes
 * would hide level words and crash markers. No state is kept between calls; a fatal line also
 * leaves a copy of the configuration on disk.
 */
#include "core/engine_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/upstream_monitor.hpp"
#include "utils/clock.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zentor::core {
namespace {

constexpr std::string_view kTarget = "zentor_lib::core::sidecar";
constexpr char kEsc = '\x1b';
constexpr const char* kConfigFileName = "sing-box-config.json";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the UTF-8 sequence starting at s[i] (1 for a stray byte).
std::size_t char_length(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xE2 starts with bits 1110, so 3. A sequence cut off by the
  // end, or with a wrong continuation byte, counts as 1, so callers always advance and stay inside
  // the string.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

// Index just past the first ASCII letter at or after i (the end when none).
std::size_t skip_through_letter(std::string_view s, std::size_t i) {
  while (i < s.size() && !is_ascii_letter(s[i])) ++i;
  // With no letter left, the rest of the text is swallowed as an unfinished sequence.
  return i < s.size() ? i + 1 : i;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Expects upper-cased text, as only a capital T and Z are accepted. "+0200", "12:30:05.120" and a
// full date-time match; the first character must be a digit or sign, so a lone "Z" does not.
bool is_time_stamp_word(std::string_view word) {
  if (word.empty()) return false;
  char first = word.front();
  if (!((first >= '0' && first <= '9') || first == '+' || first == '-')) return false;
  return word.find_first_not_of("0123456789+-:./TZ") == std::string_view::npos;
}

std::string system_error_text(int err) { return std::system_category().message(err); }

std::expected<void, std::string> copy_config_on_fatal(host::Host& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto source = *dir / kConfigFileName;
  std::error_code ec;
  (void)std::filesystem::status(source, ec);
  if (ec) return std::unexpected(std::string(kConfigFileName) + " does not exist");

  std::time_t secs = std::chrono::system_clock::to_time_t(clock().wall_now());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  // The stamp is UTC with one-second steps, so a second fatal line within the same second
  // overwrites the first copy.
  auto target = *dir / fmt::format("sing-box-config-FATAL-{}.json", stamp);

  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(system_error_text(errno));
  // The copy holds the same credentials as the configuration: owner only, and
  // never written through a link planted in its place.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    // Saved before close, which may set errno itself.
    int err = errno;
    ::close(in);
    return std::unexpected(system_error_text(err));
  }
  std::expected<void, std::string> result;
  // The mode given to open applies only to a file it creates; this also narrows one that already
  // existed.
  if (::fchmod(out, 0600) != 0) result = std::unexpected(system_error_text(errno));
  char buffer[16384];
  while (result) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(system_error_text(errno));
      break;
    }
    if (!write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)))) {
      result = std::unexpected(system_error_text(errno));
    }
  }
  ::close(in);
  // A write error may surface only at close, so its result counts, but it does not replace an
  // earlier error.
  if (::close(out) != 0 && result) result = std::unexpected(system_error_text(errno));
  return result;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// Sequences are recognised both as a real escape byte and written out as text: "\x1b[31mERROR"
// becomes "ERROR". A backslash that starts no sequence is dropped while the text after it stays,
// so "a\b" becomes "ab"; the result is for reading and matching, not for recovering paths.
std::string strip_control_sequences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  // After an escape (real or written as "\x.."): a "[" starts a sequence that
  // runs through the first ASCII letter; anything else is read normally.
  auto after_escape = [&](std::size_t at) {
    if (at < s.size() && s[at] == '[') return skip_through_letter(s, at + 1);
    return at;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == kEsc) {
      i = after_escape(i + 1);
    } else if (c == '\\') {
      if (i + 1 < s.size() && s[i + 1] == 'x') {
        std::size_t at = i + 2;
        // Steps over two whole characters, not two bytes, so malformed digits cannot split a UTF-8
        // sequence.
        for (int k = 0; k < 2 && at < s.size(); ++k) at += char_length(s, at);
        i = after_escape(at);
      } else if (i + 1 < s.size() && s[i + 1] == '[') {
        i = skip_through_letter(s, i + 2);
      } else {
        i += 1;
      }
    } else {
      auto len = char_length(s, i);
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

process::Command engine_command(std::string program, std::vector<std::string> args) {
  args.emplace_back("--disable-color");
  return process::Command{std::move(program), std::move(args), {}};
}

std::string check_failure_text(const process::Output& out) {
  auto clean = [](const std::string& bytes) {
    return std::string(process::trim(strip_control_sequences(utf8::lossy(bytes))));
  };
  return fmt::format("sing-box config validation failed!\nstdout: {}\nstderr: {}", clean(out.out), clean(out.err));
}

// Needs two signs in order: a panic or fatal error line, then a later line starting with
// "goroutine ", as in Go's stack dump. A message that merely mentions a panic gives none. The
// first crash line is the one returned, even if others follow before the dump.
std::optional<std::string> go_crash_line(std::string_view text) {
  std::optional<std::string> crash;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    auto line = process::trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!crash && (line.starts_with("panic:") || line.starts_with("fatal error:"))) {
      crash = std::string(line);
    } else if (crash && line.starts_with("goroutine ")) {
      return crash;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::string check_failure_reply(const process::Output& out) {
  // stderr comes first because the Go runtime writes its crash dumps there. Only without a crash
  // in either stream does the reply fall back to the full text.
  for (const auto* stream : {&out.err, &out.out}) {
    auto crash = go_crash_line(strip_control_sequences(utf8::lossy(*stream)));
    if (crash) return fmt::format("sing-box config validation failed! {}", *crash);
  }
  return check_failure_text(out);
}

std::expected<void, EngineCheckFailure> check_engine_config(const std::filesystem::path& engine,
                                                            const std::string& config, process::Runner& runner) {
  auto out = runner.output(engine_command(engine.string(), {"check", "-c", config}));
  // The leading false marks a check that could not be run, as opposed to an engine that ran and
  // refused the configuration; there is then no output to build a reply from.
  if (!out) return std::unexpected(EngineCheckFailure{false, out.error(), {}});
  if (out->success()) return {};
  return std::unexpected(EngineCheckFailure{true, check_failure_text(*out), check_failure_reply(*out)});
}

EngineLineLevel engine_line_level(std::string_view line) {
  std::string upper = upper_ascii(line);
  // A view into upper, which must outlive the loop.
  std::string_view rest = upper;
  for (;;) {
    auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto word = rest.substr(0, rest.find(' '));
    if (is_time_stamp_word(word)) {
      // Skips any number of leading stamps: in "+0200 2024-01-02 12:30:05 ERROR ..." three words
      // go before the level is read.
      rest.remove_prefix(word.size());
      continue;
    }
    // The engine's short form puts the level word first: "ERROR[0012] ...".
    const auto level = word.substr(0, word.find('['));
    if (level == "FATAL") return EngineLineLevel::Fatal;
    if (level == "ERROR") return EngineLineLevel::Error;
    if (level == "WARN") return EngineLineLevel::Warn;
    break;
  }
  // Reached when the first word after the stamps is no level. The surrounding spaces keep words
  // such as "ERRORS" from matching. FATAL is not searched for here, so the word in mid-sentence
  // does not trigger a configuration copy.
  if (contains(upper, " ERROR ")) return EngineLineLevel::Error;
  if (contains(upper, " WARN ")) return EngineLineLevel::Warn;
  return EngineLineLevel::Other;
}

void log_singbox_stderr_line(std::string_view raw, host::Host& app) {
  std::string cleaned = strip_control_sequences(raw);
  std::string_view line = text::trim(cleaned);
  if (line.empty()) return;

  switch (engine_line_level(line)) {
    case EngineLineLevel::Fatal:
      log::error(kTarget, "[sing-box FATAL] {}", line);
      // A failed copy is only logged, so the line still goes through the checks below.
      if (auto copied = copy_config_on_fatal(app); !copied) {
        log::warn(kTarget, "[sing-box FATAL] config copy failed: {}", copied.error());
      }
      break;
    case EngineLineLevel::Error: log::error(kTarget, "[sing-box stderr] {}", line); break;
    case EngineLineLevel::Warn: log::warn(kTarget, "[sing-box stderr] {}", line); break;
    case EngineLineLevel::Other: break;
  }

  // Runs for every level, so lines too minor to be logged still reach the monitor. Matching uses
  // the cleaned line in its own case. Both phrases are needed for a failure: a refused connection
  // without "connection: open connection" is not counted.
  if (contains(line, "connection: open connection") &&
      (contains(line, "i/o timeout") || contains(line, "context deadline exceeded") ||
       contains(line, "connection refused"))) {
    upstream_monitor::note_outbound_failure(app);
  } else if (contains(line, "outbound/vless[") && contains(line, "outbound connection to ") &&
             !contains(line, "ERROR")) {
    upstream_monitor::note_outbound_success(app);
  }
}

}  // namespace zentor::core
