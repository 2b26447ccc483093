#include "config/storage.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "utils/clock.hpp"
#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/memory.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zentor::config {
namespace {

constexpr std::string_view kTarget = "zentor_lib::config::storage";

std::string os_error(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

// A FIFO, a socket or a device at a store path: reading one could block every
// command, and replacing one is not the store's business.
bool is_special(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

std::string not_regular(const std::filesystem::path& path) {
  return fmt::format("{} is not a regular file", quoted(path));
}

// Reads a whole file with POSIX calls (a folder at the path fails with EISDIR).
// The open never waits (O_NONBLOCK) and what it opened is checked before any
// read, so a FIFO put in place of the file is refused rather than waited on.
// Errors are the cause texts.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  FileSignature* signature = nullptr) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (is_special(st)) return std::unexpected(not_regular(path));
  if (signature != nullptr) *signature = FileSignature::of(st);
  // Its room is the size at the open plus one byte, so the read that finds the
  // end needs no more; a file that grew since is still read whole.
  std::string text;
  text.reserve(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
  memory::prefer_huge_pages(text.data(), text.capacity());
  if (int err = read_to_end(fd.get(), text); err != 0) return std::unexpected(os_error(err));
  return text;
}

// One per target path: the lock that keeps two saves of one file from sharing
// the temporary file at the same time, and what the last save left there.
// Entries live for the process: there are only a handful of store files.
struct PathState {
  std::mutex mutex;
  std::optional<FileSignature> written;  // guarded by mutex; what the last save left there
};

std::shared_ptr<PathState> path_state(const std::filesystem::path& path) {
  static std::mutex* registry_mutex = new std::mutex;
  static auto* registry = new std::map<std::string, std::shared_ptr<PathState>>;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  std::string key = (ec ? path : absolute).lexically_normal().string();
  std::lock_guard lock(*registry_mutex);
  auto& slot = (*registry)[key];
  if (!slot) slot = std::make_shared<PathState>();
  return slot;
}

std::string utc_stamp() {
  auto now = std::chrono::system_clock::to_time_t(zentor::clock().wall_now());
  std::tm tm{};
  char buf[32] = "unknown-time";
  if (gmtime_r(&now, &tm) != nullptr) std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The parser's message with any text quoted from the file's values removed:
// a variant name is a value and may be anything the file held.
std::string withhold_values(std::string message) {
  static constexpr std::string_view kVariant = "unknown variant `";
  auto at = message.find(kVariant);
  if (at == std::string::npos) return message;
  auto start = at + kVariant.size();
  auto end = message.find("`, expected", start);
  if (end == std::string::npos) end = message.rfind('`');
  if (end == std::string::npos || end < start) return message.substr(0, start) + "<withheld>`";
  return message.replace(start, end - start, "<withheld>");
}

// Keeps an existing target that does not read as its record under a new name.
std::expected<void, std::string> keep_aside_if_unreadable(const std::filesystem::path& target,
                                                          std::string_view type_name,
                                                          const std::function<bool(std::string_view)>& reads_as,
                                                          const std::optional<FileSignature>& written,
                                                          const std::optional<FileSignature>& read_from) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // A target that still holds what this process last wrote, or what the
  // caller read and found readable, is known to read as its record, so the
  // save can skip parsing it.
  const auto now = FileSignature::of(st);
  if ((written && *written == now) || (read_from && *read_from == now)) return {};
  auto text = read_file(target);
  if (text && utf8::is_valid(*text) && reads_as(*text)) return {};

  auto base = target.filename().string() + ".corrupt-" + utc_stamp();
  auto kept = target.parent_path() / base;
  for (int n = 2; ::access(kept.c_str(), F_OK) == 0; ++n) {
    kept = target.parent_path() / fmt::format("{}-{}", base, n);
  }
  if (::rename(target.c_str(), kept.c_str()) != 0) {
    return std::unexpected(fmt::format("Failed to keep unreadable file {}: {}", quoted(target), os_error(errno)));
  }
  ::chmod(kept.c_str(), 0600);
  log::warn(kTarget, "[storage] write_json: {} does not read as {}; kept it as {} before saving", quoted(target),
            type_name, quoted(kept));
  return {};
}

// The process id of a temporary store file ".{store}.tmp.{pid}", when the name
// is one (and, with a store name given, one of that store).
std::optional<pid_t> temp_file_pid(std::string_view file, std::string_view store) {
  static constexpr std::string_view kInfix = ".tmp.";
  if (!file.starts_with('.')) return std::nullopt;
  const auto infix = file.rfind(kInfix);
  if (infix == std::string_view::npos || infix <= 1) return std::nullopt;
  if (!store.empty() && file.substr(1, infix - 1) != store) return std::nullopt;
  const auto digits = file.substr(infix + kInfix.size());
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

// True unless the process is known to be gone: a process of another user
// (EPERM) still runs, and so does this one.
bool process_runs(pid_t pid) {
  if (pid == ::getpid()) return true;
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

std::size_t remove_stale_temp_files(const std::filesystem::path& dir, std::string_view store) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    const auto name = entry.path().filename().string();
    const auto pid = temp_file_pid(name, store);
    if (!pid || process_runs(*pid)) continue;
    // Only plain files and links: never a folder someone named that way.
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(entry.path().c_str()) == 0) {
      ++removed;
      log::info(kTarget, "[storage] removed left-over temporary file {} of ended process {}", quoted(entry.path()),
                *pid);
    } else {
      log::warn(kTarget, "[storage] could not remove left-over temporary file {}: {}", quoted(entry.path()),
                os_error(errno));
    }
  }
  return removed;
}

std::string quoted(const std::filesystem::path& path) { return text::debug_quote(path.native()); }

std::optional<FileSignature> file_signature(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileSignature::of(st);
}

std::expected<std::filesystem::path, std::string> ensure_data_dir(const host::Host& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("Failed to get app data dir: " + dir.error());
  std::error_code ec;
  if (dir->has_parent_path()) {
    std::filesystem::create_directories(dir->parent_path(), ec);
    if (ec) return std::unexpected("Failed to create app data dir: " + os_error(ec.value()));
  }
  if (::mkdir(dir->c_str(), 0700) != 0) {
    int err = errno;
    struct stat st {};
    if (err != EEXIST || ::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected("Failed to create app data dir: " + os_error(err == EEXIST ? ENOTDIR : err));
    }
  }
  return *dir;
}

std::expected<void, std::string> set_permissions_0600(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("Failed to get metadata: " + os_error(errno));
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected("Failed to set permissions: " + os_error(errno));
  return {};
}

namespace detail {

std::expected<Loaded, std::string> load_text(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    log::info(kTarget, "[storage] read_json: file not found, using default: {}", quoted(path));
    return Loaded{.missing = true};
  }
  std::string failure;
  // Refused before any open: opening some devices has effects of its own.
  FileSignature signature;
  std::expected<std::string, std::string> text = is_special(st) ? std::unexpected(not_regular(path))
                                                                : read_file(path, &signature);
  if (!text) {
    failure = text.error();
  } else if (!utf8::is_valid(*text)) {
    failure = "stream did not contain valid UTF-8";
  }
  if (!failure.empty()) {
    log::error(kTarget, "[storage] read_json: read failed for {}: {}", quoted(path), failure);
    return std::unexpected("Failed to read file: " + failure);
  }
  return Loaded{.missing = false, .text = std::move(*text), .signature = signature};
}

void log_read_ok(const std::filesystem::path& path, size_t bytes, std::string_view type_name) {
  log::info(kTarget, "[storage] read_json: ok {} ({} bytes, type={})", quoted(path), bytes, type_name);
}

void log_corrupt(const std::filesystem::path& path, size_t bytes, std::string_view type_name,
                 std::string_view message) {
  log::error(kTarget, "[storage] read_json: CORRUPTED JSON in {} ({} bytes), falling back to default (type={}): {}",
             quoted(path), bytes, type_name, withhold_values(std::string(message)));
}

std::expected<void, std::string> create_parent(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected("Failed to create parent dir: " + os_error(ec.value()));
  return {};
}

std::expected<void, std::string> save_text(const std::filesystem::path& path, const std::string& text,
                                           std::string_view type_name,
                                           const std::function<bool(std::string_view)>& reads_as,
                                           std::optional<FileSignature>* written_out,
                                           const std::optional<FileSignature>& read_from) {
  return save_text(path, TextPieces([&](const TextPut& put) { return put(text); }), type_name, reads_as, written_out,
                   read_from);
}

std::expected<void, std::string> save_text(const std::filesystem::path& path, const TextPieces& text,
                                           std::string_view type_name,
                                           const std::function<bool(std::string_view)>& reads_as,
                                           std::optional<FileSignature>* written_out,
                                           const std::optional<FileSignature>& read_from) {
  auto name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected("write_json: target has no file name: " + quoted(path));
  }
  auto tmp = path.parent_path() / fmt::format(".{}.tmp.{}", utf8::lossy(name.string()), ::getpid());

  auto state = path_state(path);
  std::lock_guard lock(state->mutex);

  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && is_special(st)) {
    return std::unexpected("Failed to save file: " + not_regular(path));
  }
  remove_stale_temp_files(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path(), name.string());

  // Mode 0600 from creation, and again before any byte goes into a reused file,
  // so the content is never readable by others.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("Failed to write tmp file {}: {}", quoted(tmp), os_error(errno)));
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected("Failed to set permissions: " + os_error(err));
  }
  std::size_t size = 0;
  int write_error = 0;
  bool made = text([&](std::string_view piece) {
    if (!write_all(fd, piece)) {
      write_error = errno;
      return false;
    }
    size += piece.size();
    return true;
  });
  if (!made && write_error == 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected("Failed to serialize: the text could not be made");
  }
  if (!made || ::fsync(fd) != 0) {
    int err = made ? errno : write_error;
    ::close(fd);
    return std::unexpected(fmt::format("Failed to write tmp file {}: {}", quoted(tmp), os_error(err)));
  }
  if (::close(fd) != 0) {
    return std::unexpected(fmt::format("Failed to write tmp file {}: {}", quoted(tmp), os_error(errno)));
  }
  if (auto perms = set_permissions_0600(tmp); !perms) return perms;

  if (auto kept = keep_aside_if_unreadable(path, type_name, reads_as, state->written, read_from); !kept) {
    ::unlink(tmp.c_str());
    return kept;
  }

  struct stat written {};
  bool have_signature = ::stat(tmp.c_str(), &written) == 0;
  state->written.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = os_error(errno);
    ::unlink(tmp.c_str());
    log::error(kTarget, "[storage] write_json: rename {} -> {} failed: {}", quoted(tmp), quoted(path), err);
    return std::unexpected("Failed to atomically rename into place: " + err);
  }
  if (have_signature) state->written = FileSignature::of(written);
  if (written_out != nullptr) *written_out = state->written;
  // Make the rename itself durable; a failure here leaves a whole file either way.
  auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  log::info(kTarget, "[storage] write_json: ok {} ({} bytes, type={})", quoted(path), size, type_name);
  return {};
}

}  // namespace detail
}  // namespace zentor::config
