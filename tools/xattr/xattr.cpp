// xattr: a stand-in for the macOS extended-attribute tool, limited to listing
// and clearing. Only the "user." attributes are touched (the ones an ordinary
// program sets, such as a download quarantine mark); they are shown without the
// "user." prefix.
//
// Command line: xattr [-c] [-r] [--] PATH...   (options may be combined: -cr, -rc)
//   -c   remove every user attribute of each path
//   -r   with a directory, also every entry below it (symbolic links below the
//        path are neither followed nor changed)
//   without -c: print the attribute names, one per line, as "PATH: NAME" when
//   several paths or -r are given
// Exit status: 0 when every path was handled; 1 when one could not be (reported
// as "xattr: ..." on standard error, the other paths are still handled);
// 2 for a usage error. A file system without extended attributes counts as
// having none.
//
// Environment:
//   ZENTOR_XATTR_RECORD   when set, every run first appends its arguments (program
//                         name left out) to that file as one JSON array line.
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/arguments.hpp"
#include "utils/fd.hpp"

namespace {

using zentor::write_all;

namespace fs = std::filesystem;

constexpr std::string_view kUserPrefix = "user.";
constexpr const char* kUsage = "usage: xattr [-c] [-r] file [file ...]\n";

struct Options {
  bool clear = false;
  bool recursive = false;
  std::vector<std::string> paths;
};

class Runner {
 public:
  explicit Runner(const Options& options) : options_(options) {}

  int run() {
    for (const auto& path : options_.paths) handle_top(path);
    write_all(STDOUT_FILENO, out_);
    return failed_ ? 1 : 0;
  }

 private:
  void report(std::string_view message) {
    std::string line = fmt::format("xattr: {}\n", message);
    write_all(STDERR_FILENO, line);
    failed_ = true;
  }

  // The user attribute names of the path (full names), or false after reporting.
  bool user_names(const std::string& path, bool follow, std::vector<std::string>& names) {
    names.clear();
    std::vector<char> buf(1024);
    for (;;) {
      ssize_t n = follow ? ::listxattr(path.c_str(), buf.data(), buf.size())
                         : ::llistxattr(path.c_str(), buf.data(), buf.size());
      if (n >= 0) {
        for (size_t i = 0; i < static_cast<size_t>(n);) {
          std::string name(buf.data() + i);
          i += name.size() + 1;
          if (name.starts_with(kUserPrefix)) names.push_back(std::move(name));
        }
        return true;
      }
      if (errno == ERANGE) {
        buf.resize(buf.size() * 4);
        continue;
      }
      if (errno == ENOTSUP) return true;
      if (errno == ENOENT) {
        report(fmt::format("No such file: {}", path));
      } else {
        report(fmt::format("{}: {}", path, std::strerror(errno)));
      }
      return false;
    }
  }

  void handle(const std::string& path, bool follow) {
    std::vector<std::string> names;
    if (!user_names(path, follow, names)) return;
    for (const auto& name : names) {
      if (options_.clear) {
        int rc = follow ? ::removexattr(path.c_str(), name.c_str()) : ::lremovexattr(path.c_str(), name.c_str());
        if (rc != 0 && errno != ENODATA)
          report(fmt::format("{}: {}: {}", path, name.substr(kUserPrefix.size()), std::strerror(errno)));
      } else if (options_.paths.size() > 1 || options_.recursive) {
        out_ += fmt::format("{}: {}\n", path, name.substr(kUserPrefix.size()));
      } else {
        out_ += name.substr(kUserPrefix.size()) + "\n";
      }
    }
  }

  void handle_top(const std::string& path) {
    handle(path, true);
    std::error_code ec;
    if (!options_.recursive || !fs::is_directory(path, ec)) return;
    fs::recursive_directory_iterator it(path, fs::directory_options::none, ec);
    if (ec) {
      report(fmt::format("{}: {}", path, ec.message()));
      return;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) {
        report(fmt::format("{}: {}", path, ec.message()));
        return;
      }
      handle(it->path().string(), false);
    }
    if (ec) report(fmt::format("{}: {}", path, ec.message()));
  }

  const Options& options_;
  std::string out_;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  zentor::tools::record_arguments_or_warn("xattr", std::getenv("ZENTOR_XATTR_RECORD"), argc, argv);
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    for (char c : arg.substr(1)) {
      if (c == 'c') {
        options.clear = true;
      } else if (c == 'r') {
        options.recursive = true;
      } else {
        std::string message = fmt::format("xattr: illegal option -- {}\n{}", c, kUsage);
        write_all(STDERR_FILENO, message);
        return 2;
      }
    }
  }
  for (; i < argc; ++i) options.paths.emplace_back(argv[i]);
  if (options.paths.empty()) {
    write_all(STDERR_FILENO, kUsage);
    return 2;
  }
  try {
    return Runner(options).run();
  } catch (const std::exception& e) {
    std::string message = fmt::format("xattr: {}\n", e.what());
    write_all(STDERR_FILENO, message);
    return 1;
  }
}
