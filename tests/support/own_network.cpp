// Linked into every test program (never into the support library, whose
// unreferenced members the linker would drop). With ZENTOR_TEST_OWN_NETWORK
// set, the program moves into a network namespace of its own, loopback only,
// before main while it has one thread; its children follow it. The build sets
// it on every test: each test process then has loopback ports nobody else can
// take between a test's port probe and its use (another test of the run, a
// second copy of the suite, the desktop program), and a TUN device one of them
// adds is seen by no other.
//
//   ZENTOR_TEST_OWN_NETWORK=root  only as root, where it is a plain network
//                                 namespace; otherwise the program runs as it is
//   any other value               also through a user namespace when not root
//                                 (what the stand-in's TUN tests need)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/loopback_namespace.hpp"

namespace {

[[maybe_unused]] const bool kOwnNetwork = [] {
  const char* wanted = ::getenv("ZENTOR_TEST_OWN_NETWORK");
  if (wanted == nullptr) return false;
  // A user namespace would also change what capabilities and file ownership
  // look like to the tests of TUN mode's engine copy.
  if (std::string_view(wanted) == "root" && ::geteuid() != 0) return false;
  auto entered = zentor::testing::enter_loopback_namespace();
  if (!entered) std::fprintf(stderr, "no network namespace of its own: %s\n", entered.error().c_str());
  return entered.has_value();
}();

}  // namespace
