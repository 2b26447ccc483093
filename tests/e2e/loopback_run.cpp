// zentor-loopback-run COMMAND [ARG...]: runs the command in a network namespace
// of its own whose only device is loopback, where the machine allows one (as
// root, or through an unprivileged user namespace); otherwise, with a warning,
// as it is. The browser tests run through it: Chromium fails a page load that
// spans a network change on the machine (a test elsewhere adding a TUN device),
// and in a namespace of its own it sees none. Everything the browser tests
// reach is on loopback, the program under test included.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/loopback_namespace.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zentor-loopback-run COMMAND [ARG...]\n");
    return 2;
  }
  if (auto entered = zentor::testing::enter_loopback_namespace(); !entered) {
    std::fprintf(stderr, "zentor-loopback-run: no network namespace of its own (%s); running as it is\n",
                 entered.error().c_str());
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "zentor-loopback-run: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
