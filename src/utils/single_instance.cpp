/*
 * Lets one copy per user run: a starting copy first asks whoever listens on a Unix socket to show
 * itself, and takes the socket over only when no copy of the same user is reached there. The new
 * primary gets a Listener, whose thread accepts connections and turns each valid request into a
 * queued show, and a ShowReceiver, from which the program takes those shows. Both ends share one
 * Channel of a counter and a closed flag under a mutex. Asking, unlinking, binding and listening
 * happen in that order under a file lock, so two copies starting together cannot both find the
 * place free.
 */
#include "utils/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "utils/fd.hpp"
#include "utils/log.hpp"
#include "utils/process.hpp"

namespace zentor::single_instance {

constexpr std::string_view kTarget = "zentor_lib::utils::single_instance::unix_impl";

// Shows carry no data, so a count stands in for a queue. The mutex guards both fields.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::size_t queued = 0;
  bool closed = false;
};

namespace {

using Fd = UniqueFd;

// The address of the socket, or the error text of a path the system cannot
// take as a socket address.
std::optional<sockaddr_un> address_of(const std::filesystem::path& path, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path needs room for its closing zero byte: sun_path holds 108 bytes on Linux, so 107
  // characters pass and 108 are refused.
  if (text.empty() || text.size() >= sizeof addr.sun_path) {
    if (error) *error = process::os_error_text(ENAMETOOLONG);
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// True when the peer of a connected socket runs as our own user.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Gives an empty Fd on any failure. A socket file left behind by an ended copy refuses the
// connection, so it reads the same as no file at all.
Fd connect_to(const std::filesystem::path& path) {
  auto addr = address_of(path, nullptr);
  if (!addr) return {};
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {};
  return fd;
}

// A failed send is not reported: request_show then gets no answer and finds out that way.
// MSG_NOSIGNAL turns a peer that has hung up into an error return instead of a SIGPIPE that would
// end the process.
void write_show(int fd) {
  std::string_view rest = kShowMessage;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Serialises "is a copy running?" and "become the running copy" between copies
// that start together. Without the lock file (a folder we cannot write, a file
// of another user) the guard runs unserialised, as it would without this.
class StartLock {
 public:
  // A second copy blocks in flock here until the first closes its descriptor. The lock file is
  // left on disk on release: if it were removed, a waiting copy and a later one could each lock a
  // different file of the same name.
  explicit StartLock(const std::filesystem::path& socket) {
    std::string path = socket.native() + ".lock";
    fd_ = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_.valid()) return;
    int rc;
    do {
      rc = ::flock(fd_.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) fd_.reset();
  }
  // Closing the descriptor releases the lock.

 private:
  Fd fd_;
};

}  // namespace

// --- the show channel ---------------------------------------------------------

struct ShowSender::End {
  explicit End(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  ~End() {
    {
      // The flag changes under the mutex so that a receiver between testing its condition and
      // going to sleep cannot miss the wake-up.
      std::lock_guard lock(channel->mutex);
      channel->closed = true;
    }
    channel->ready.notify_all();
  }
  std::shared_ptr<Channel> channel;
};

void ShowSender::send() const {
  if (!end_) return;
  {
    std::lock_guard lock(end_->channel->mutex);
    ++end_->channel->queued;
  }
  end_->channel->ready.notify_one();
}

std::pair<ShowSender, ShowReceiver> make_show_channel() {
  auto channel = std::make_shared<Channel>();
  ShowSender sender;
  // The channel closes when the last owner of this End goes, not when the receiver does.
  sender.end_ = std::make_shared<ShowSender::End>(channel);
  return {std::move(sender), ShowReceiver(channel)};
}

ShowReceiver::ShowReceiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

bool ShowReceiver::receive() {
  std::unique_lock lock(channel_->mutex);
  // Shows queued before the close are still delivered, because the count is tested before the
  // flag: two sends and then a close give true, true, false.
  channel_->ready.wait(lock, [&] { return channel_->queued > 0 || channel_->closed; });
  if (channel_->queued == 0) return false;
  --channel_->queued;
  return true;
}

// Never waits; false means nothing is queued and does not tell an open channel from a closed one.
bool ShowReceiver::try_receive() {
  std::lock_guard lock(channel_->mutex);
  if (channel_->queued == 0) return false;
  --channel_->queued;
  return true;
}

ShowReceiver ShowReceiver::never() {
  auto [sender, receiver] = make_show_channel();
  new ShowSender(std::move(sender));  // kept for the life of the process: the channel never closes
  // A structured binding is not moved from implicitly on return, hence the explicit move.
  return std::move(receiver);
}

// --- the listener ---------------------------------------------------------------

struct Listener::State {
  Fd socket;
  Fd wake_read;  // becomes readable when the listener is to stop
  Fd wake_write;
  ShowSender sender;
  // Works on this State through a raw pointer, so it must be joined before the State is destroyed.
  std::thread thread;
};

namespace {

// Serves one accepted connection: one read of at most 16 bytes.
void serve_client(int fd, const ShowSender& sender) {
  if (!peer_is_us(fd)) return;
  timeval timeout{};
  // Splits milliseconds into seconds and microseconds: 1500 would become 1 s and 500000 us. The
  // limit matters because clients are served one at a time, and a silent one would hold up the
  // rest.
  timeout.tv_sec = static_cast<time_t>(kClientReadTimeout.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((kClientReadTimeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char buf[16];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // A timeout, an error or a short read drops the request. Only the prefix is compared, so extra
  // bytes are ignored; the message must fit the 16-byte buffer or it could never match.
  if (n >= static_cast<ssize_t>(kShowMessage.size()) && std::string_view(buf, kShowMessage.size()) == kShowMessage) {
    // Queued before the answer goes out, so a copy that reads the answer knows its show is already
    // waiting.
    sender.send();
    (void)::send(fd, kShowAnswer.data(), kShowAnswer.size(), MSG_NOSIGNAL);
  }
}

void listen_for_show_requests(Listener::State* state) {
  for (;;) {
    pollfd fds[2] = {{state->socket.get(), POLLIN, 0}, {state->wake_read.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      log::warn(kTarget, "Error accepting single-instance connection: {}", process::os_error_text(errno));
      continue;
    }
    // Tested before the socket, so a stop wins over connections still waiting.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int client = ::accept4(state->socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      log::warn(kTarget, "Error accepting single-instance connection: {}", process::os_error_text(errno));
      continue;
    }
    Fd connection(client);
    serve_client(connection.get(), state->sender);
  }
}

}  // namespace

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Wakes the thread out of its endless poll through the pipe, then joins it. Only after that do the
// members go, closing the descriptors and dropping the sender.
Listener::~Listener() {
  if (!state_) return;
  char byte = 0;
  while (::write(state_->wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  if (state_->thread.joinable()) state_->thread.join();
}

// --- the guard ------------------------------------------------------------------

std::filesystem::path socket_path() {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = (tmp != nullptr && tmp[0] != '\0') ? std::filesystem::path(tmp) : "/tmp";
  return dir / kSocketFileName;
}

ShowResult request_show(const std::filesystem::path& path, std::chrono::milliseconds answer_timeout) {
  Fd fd = connect_to(path);
  if (!fd.valid() || !peer_is_us(fd.get())) return ShowResult::NoCopy;
  write_show(fd.get());
  // One deadline covers the whole answer, so a peer sending byte by byte cannot stretch the wait.
  auto until = std::chrono::steady_clock::now() + answer_timeout;
  std::string answer;
  while (answer.size() < kShowAnswer.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ShowResult::Silent;
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ShowResult::Silent;
    char buf[8];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ShowResult::Silent;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer.starts_with(kShowAnswer) ? ShowResult::Answered : ShowResult::Silent;
}

bool send_show(const std::filesystem::path& path) { return request_show(path) == ShowResult::Answered; }

Outcome ensure_single_instance() { return ensure_single_instance_at(socket_path()); }

Outcome ensure_single_instance_at(const std::filesystem::path& path) {
  // Held until the function returns. By then the socket is listening, so the next copy to get the
  // lock can connect at once.
  StartLock lock(path);
  switch (request_show(path)) {
    case ShowResult::Answered: return AlreadyRunning{};
    case ShowResult::Silent:
      // Something of our own user accepted the connection, so its socket is not unlinked from
      // under it.
      return Refused{
          fmt::format("Something listens at {} but did not answer as a running Zentor within {} ms; "
                      "not starting",
                      path.string(), kShowAnswerTimeout.count())};
    case ShowResult::NoCopy: break;
  }
  struct stat st {};
  // lstat judges the entry itself: a symbolic link is refused even when it points to a socket. A
  // missing entry passes.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    return Refused{
        fmt::format("{} is not a socket; it is left in place and Zentor does not start "
                    "(remove it, or point TMPDIR at another folder)",
                    path.string())};
  }

  auto failed = [](const std::string& reason) { return Failed{"Failed to bind single-instance socket: " + reason}; };
  std::string error;
  auto addr = address_of(path, &error);
  if (!addr) return failed(error);

  ::unlink(path.c_str());
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return failed(process::os_error_text(errno));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return failed(process::os_error_text(errno));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(socket.get(), SOMAXCONN) != 0) return failed(process::os_error_text(errno));

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return failed(process::os_error_text(errno));

  auto [sender, receiver] = make_show_channel();
  auto state = std::make_unique<Listener::State>();
  state->socket = std::move(socket);
  state->wake_read = Fd(wake[0]);
  state->wake_write = Fd(wake[1]);
  state->sender = std::move(sender);
  try {
    // The thread gets the State's heap address, which stays the same when the unique_ptr moves
    // into the Listener below. Every field it reads is set before this point.
    state->thread = std::thread(listen_for_show_requests, state.get());
  } catch (const std::system_error&) {
    log::fatal("failed to spawn thread");
  }
  return Primary{std::move(receiver), std::make_unique<Listener>(std::move(state))};
}

}  // namespace zentor::single_instance
