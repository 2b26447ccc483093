/*
 * Appends the arguments as a JSON line, with errno carrying the reason for a failure to the
 * warning.
 */
#include "common/arguments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/fd.hpp"

namespace zentor::tools {

bool record_arguments(const char* file, int argc, char** argv, mode_t mode) {
  if (file == nullptr || *file == '\0') return true;
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  // Without the replace handler, dump throws on text that is not UTF-8.
  std::string line = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool written = write_all(fd, line);
  // close may change errno, so the write's value is saved and put back.
  int err = errno;
  ::close(fd);
  errno = err;
  return written;
}

void record_arguments_or_warn(std::string_view tool, const char* file, int argc, char** argv) {
  if (record_arguments(file, argc, argv)) return;
  // A string_view need not end in a NUL, which %s requires.
  std::string tool_name(tool);
  std::fprintf(stderr, "%s: cannot record arguments in %s: %s\n", tool_name.c_str(), file, std::strerror(errno));
}

}  // namespace zentor::tools
