/*
 * Checks how one copy of the program claims a Unix socket and how a later copy hands its request
 * to the first. ensure_single_instance_at gives Primary to the copy that bound the socket,
 * AlreadyRunning when another copy answered, Refused when something else holds the path, and
 * Failed when binding is impossible. A client's "show" reaches the Primary's requests channel,
 * which the tests poll because it is filled in the background. The Primary must stay alive for as
 * long as the socket is to answer.
 */
#include "utils/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace zentor::single_instance {
namespace {

using zentor::testing::wait_for;

class SingleInstanceTest : public zentor::testing::SandboxTest {
 protected:
  // Inside the sandbox, so a test cannot meet a copy that is really running.
  std::filesystem::path path() const { return sandbox_.home() / std::string(kSocketFileName); }
};

// A raw client: connects, writes the pieces as given, closes.
void send_raw(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux with the terminator, so the sandbox path must stay short.
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With no bytes the client connects and closes, and the server reads end of file.
  if (!bytes.empty()) ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST_F(SingleInstanceTest, FirstCopyBindsAPrivateSocketAndASecondCopyHandsOverOneShow) {
  auto first = ensure_single_instance_at(path());
  ASSERT_TRUE(std::holds_alternative<Primary>(first));
  struct stat st {};
  // lstat looks at the path itself and would not follow a symbolic link.
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type and keeps the permission and special bits: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(ensure_single_instance_at(path())));
  auto& requests = std::get<Primary>(first).requests;
  EXPECT_TRUE(wait_for([&] { return requests.try_receive(); }));
  // Another request after the first: served in order, the second copy's one
  // message was exactly one.
  send_raw(path(), "show");
  EXPECT_TRUE(wait_for([&] { return requests.try_receive(); }));
  // Two requests were sent and two received; a third would mean that a copy had sent more than
  // one.
  EXPECT_FALSE(requests.try_receive());
}

TEST_F(SingleInstanceTest, OnlyAFirstReadBeginningWithShowCounts) {
  auto outcome = ensure_single_instance_at(path());
  ASSERT_TRUE(std::holds_alternative<Primary>(outcome));
  auto& requests = std::get<Primary>(outcome).requests;
  // An empty message, a cut one, the wrong case, another word, and "show" not at the start.
  const std::string_view duds[] = {"", "sho", "SHOW", "nope", "xshow"};
  for (auto dud : duds) send_raw(path(), dud);
  // A prefix is enough, so the extra bytes do not spoil the request.
  send_raw(path(), "show, and more bytes than one read takes");
  // Connections are served one after the other, so once the last one's show
  // has arrived every dud before it has been read and dropped.
  EXPECT_TRUE(wait_for([&] { return requests.try_receive(); }));
  EXPECT_FALSE(requests.try_receive());
}

TEST_F(SingleInstanceTest, SilentClientDoesNotBlockLaterRequests) {
  auto outcome = ensure_single_instance_at(path());
  ASSERT_TRUE(std::holds_alternative<Primary>(outcome));
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path().c_str());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The silent connection is still open here, so the server must give up on it or the request
  // would not get through.
  EXPECT_TRUE(send_show(path()));
  EXPECT_TRUE(wait_for([&] { return std::get<Primary>(outcome).requests.try_receive(); }));
  ::close(silent);
}

TEST_F(SingleInstanceTest, StaleSocketOrLeftoverFileIsReplaced) {
  {
    // A copy that ended without removing its socket: the file refuses connections.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // bind() creates the file and close() does not remove it, so the path stays with nobody behind
    // it.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(path()));
  // The refused connection tells a dead socket from a live copy; the next start may then replace
  // the file.
  EXPECT_FALSE(send_show(path()));
  auto outcome = ensure_single_instance_at(path());
  ASSERT_TRUE(std::holds_alternative<Primary>(outcome));
  EXPECT_TRUE(send_show(path()));
  EXPECT_TRUE(wait_for([&] { return std::get<Primary>(outcome).requests.try_receive(); }));
}

TEST_F(SingleInstanceTest, OnlyASocketOfItsOwnIsTakenOverOrRemoved) {
  // A regular file at the path: left in place, the start refused naming it.
  { std::ofstream(path()) << "notes"; }
  auto outcome = ensure_single_instance_at(path());
  ASSERT_TRUE(std::holds_alternative<Refused>(outcome));
  EXPECT_NE(std::get<Refused>(outcome).message.find(path().string()), std::string::npos);
  std::ifstream in(path());
  // The content shows that the file was neither replaced nor truncated.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "notes");
  std::filesystem::remove(path());

  // A listener that accepts (the kernel queues the connection) but never
  // answers "show" is not a running copy, and its socket stays.
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path().c_str());
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Once listening, the kernel completes connections without an accept(). Connecting therefore
  // succeeds, and just the missing answer shows that this is no running copy.
  ASSERT_EQ(::listen(silent, 8), 0);
  EXPECT_EQ(request_show(path(), std::chrono::milliseconds(200)), ShowResult::Silent);
  // A silent listener gives Refused, not AlreadyRunning: the start neither hands over to it nor
  // takes its path.
  outcome = ensure_single_instance_at(path());
  ASSERT_TRUE(std::holds_alternative<Refused>(outcome));
  EXPECT_NE(std::get<Refused>(outcome).message.find(path().string()), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(path()));
  ::close(silent);
}

TEST_F(SingleInstanceTest, AGuardThatStoppedLeavesAStaleFileForTheNextStart) {
  {
    // Leaving the scope destroys the Primary and stops its server, but the socket file remains.
    // The next start finds it dead and becomes Primary.
    auto outcome = ensure_single_instance_at(path());
    ASSERT_TRUE(std::holds_alternative<Primary>(outcome));
  }
  EXPECT_TRUE(std::filesystem::exists(path()));
  EXPECT_TRUE(std::holds_alternative<Primary>(ensure_single_instance_at(path())));
}

TEST_F(SingleInstanceTest, UnbindablePathFailsWithTheSystemText) {
  struct Case {
    std::filesystem::path path;
    std::string reason;
  };
  // The first path breaks the length limit of a socket address, not that of a file name: 200
  // characters would be fine for a folder. The second shows that a missing folder is not created.
  // The error numbers are those of Linux.
  const Case cases[] = {
      {sandbox_.home() / std::string(200, 'x') / kSocketFileName, "File name too long (os error 36)"},
      {sandbox_.home() / "missing-folder" / kSocketFileName, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto outcome = ensure_single_instance_at(c.path);
    ASSERT_TRUE(std::holds_alternative<Failed>(outcome)) << c.path;
    EXPECT_EQ(std::get<Failed>(outcome).message, "Failed to bind single-instance socket: " + c.reason);
  }
}

TEST(SingleInstancePath, TmpdirOrTmp) {
  const char* saved = std::getenv("TMPDIR");
  // Copied at once, because the setenv below may invalidate the pointer from getenv.
  std::string old = saved ? saved : "";
  ::setenv("TMPDIR", "/var/tmp/zentor-x", 1);
  EXPECT_EQ(socket_path(), "/var/tmp/zentor-x/zentor-single-instance.sock");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(socket_path(), "/tmp/zentor-single-instance.sock");
  // If the variable was unset before, the unsetenv above has already restored that state.
  if (saved) ::setenv("TMPDIR", old.c_str(), 1);
}

TEST(ShowChannel, DeliversInOrderAndClosesWithTheLastSender) {
  auto [sender, receiver] = make_show_channel();
  // The thread holds a copy of the sender, which is gone once it has been joined. The original is
  // dropped after that, leaving no sender.
  std::thread producer([s = sender] {
    for (int i = 0; i < 3; ++i) s.send();
  });
  producer.join();
  { auto drop = std::move(sender); }
  // The three messages are still delivered after the last sender is gone. The loop ends only
  // because the channel is closed; with a sender left, receive() would go on waiting.
  int received = 0;
  while (receiver.receive()) ++received;
  EXPECT_EQ(received, 3);
  EXPECT_FALSE(receiver.try_receive());
}

}  // namespace
}  // namespace zentor::single_instance
