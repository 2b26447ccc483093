// Recording a stand-in tool's command line, so that tests can assert what the
// program ran: each run appends its arguments to a file the test names.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace zentor::tools {

// Appends argv[1] ... argv[argc - 1] (the program name left out) to `file` as
// one compact JSON array line, text that is not UTF-8 replaced. The file is
// opened for appending (created with `mode`) and the line goes out in one
// write, so runs at the same time never interleave their lines. Does nothing
// and returns true when `file` is null or empty; false, errno set, when the
// file cannot be opened or written.
bool record_arguments(const char* file, int argc, char** argv, mode_t mode = 0644);

// The same; a failure is said on standard error as
// "<tool>: cannot record arguments in <file>: <reason>" and the run goes on.
void record_arguments_or_warn(std::string_view tool, const char* file, int argc, char** argv);

}  // namespace zentor::tools
