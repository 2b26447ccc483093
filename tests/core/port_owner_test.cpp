#include "core/port_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zentor::core {
namespace {

// A listening TCP socket of this process on `address`, on a port the kernel picks.
class Listener {
 public:
  explicit Listener(const char* address, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port stays 0 and bind lets the kernel choose a free one.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &a->sin6_addr);
      int only = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      len = sizeof *a;
    }
    // getsockname comes last because the chosen port is known only after bind. A failure in any of
    // the three leaves ok_ false, which the tests assert before they use port().
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 1) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// A process of ours that holds no socket: a child that waits to be ended.
class Child {
 public:
  Child() {
    pid_ = ::fork();
    // The child stays in this branch until SIGKILL, so it does not go on to run the tests a second
    // time.
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST(ListenerOwner, TellsTheEngineFromAnyOtherProcess) {
  // Above 4194304, the highest pid limit of 64-bit Linux, so no process can have it.
  constexpr pid_t kNoSuchProcess = 4'194'400;
  // Forked before any Listener opens: a later fork would inherit the listening descriptor, as
  // SOCK_CLOEXEC acts on exec and not on fork.
  Child other;
  struct Case {
    const char* address;
    int family;
    ListenerOwner for_us, for_other, for_nobody;
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, ListenerOwner::Engine, ListenerOwner::Other, ListenerOwner::Other},
      {"0.0.0.0", AF_INET, ListenerOwner::Engine, ListenerOwner::Other, ListenerOwner::Other},
      // Neither is reached by a connection to 127.0.0.1.
      {"127.0.0.2", AF_INET, ListenerOwner::None, ListenerOwner::None, ListenerOwner::None},
      {"::1", AF_INET6, ListenerOwner::None, ListenerOwner::None, ListenerOwner::None},
  };
  for (const auto& c : cases) {
    Listener l(c.address, c.family);
    ASSERT_TRUE(l.ok()) << c.address;
    EXPECT_EQ(listener_owner(::getpid(), l.port()), c.for_us) << c.address;
    EXPECT_EQ(listener_owner(other.pid(), l.port()), c.for_other) << c.address;
    EXPECT_EQ(listener_owner(kNoSuchProcess, l.port()), c.for_nobody) << c.address;
  }
}

TEST(ListenerOwner, NothingListeningOnAClosedPort) {
  std::uint16_t port = 0;
  {
    Listener l("127.0.0.1");
    ASSERT_TRUE(l.ok());
    // Kept past the inner scope, whose end closes the socket.
    port = l.port();
  }
  EXPECT_EQ(listener_owner(::getpid(), port), ListenerOwner::None);
}

}  // namespace
}  // namespace zentor::core
