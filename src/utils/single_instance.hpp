// The single-instance guard: one running copy of the desktop program per user.
//
// The guard is a Unix-domain stream socket. A starting copy first tries to reach
// a running one; if it accepts, it is sent "show" (4 bytes) and answers "ok"
// (kShowAnswer) before it closes, and the starting copy ends. A listener that
// accepts but gives no answer within kShowAnswerTimeout is not taken for a
// running copy: the starting copy refuses to start. Otherwise the starting copy
// removes a stale socket file (only a socket: anything else at the path makes
// it refuse to start), binds the socket (mode 0600) and keeps a listener
// thread that turns every "show" into one message on the show channel.
//
// Peers are checked: a socket owned by another user is never sent "show", and
// a connection from another user is never taken as a show request. The check
// and the bind are serialised between copies by an advisory lock on a file
// beside the socket, so two copies started at the same moment cannot both
// become the running one.
//
// Log target "zentor_lib::utils::single_instance::unix_impl".
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace zentor::single_instance {

inline constexpr std::string_view kSocketFileName = "zentor-single-instance.sock";
inline constexpr std::string_view kShowMessage = "show";
// How long the listener waits for a connected client's message before it drops
// the connection and serves the next one (a copy that sends "show" does so at
// once; this only keeps a silent client from blocking later show requests).
inline constexpr std::chrono::milliseconds kClientReadTimeout{1000};
// The running copy's answer to "show", and how long a starting copy waits for
// it: longer than a running copy may spend on a silent client before it.
inline constexpr std::string_view kShowAnswer = "ok";
inline constexpr std::chrono::milliseconds kShowAnswerTimeout{5000};

// $TMPDIR (when set and not empty), else "/tmp", joined with kSocketFileName.
std::filesystem::path socket_path();

struct Channel;

// The receiving end of the show channel: unbounded, first in first out, one
// message per show request, no content. Movable, not copyable.
class ShowReceiver {
 public:
  explicit ShowReceiver(std::shared_ptr<Channel> channel);
  ShowReceiver(ShowReceiver&&) noexcept = default;
  ShowReceiver& operator=(ShowReceiver&&) noexcept = default;

  // Blocks until the next message (true) or until every sender is gone and
  // nothing is queued (false).
  bool receive();
  // Takes a queued message without waiting; false when none is queued.
  bool try_receive();

  // A receiver whose channel never delivers and never closes (its sending end
  // is kept for the life of the process): for a start-up without the guard.
  static ShowReceiver never();

 private:
  std::shared_ptr<Channel> channel_;
};

// The sending end. Copies share one end; the channel closes when the last copy
// is gone. Sending never fails and never blocks.
class ShowSender {
 public:
  void send() const;

 private:
  friend std::pair<ShowSender, ShowReceiver> make_show_channel();
  struct End;
  std::shared_ptr<End> end_;
};

std::pair<ShowSender, ShowReceiver> make_show_channel();

// The running listener: owns the bound socket and the thread that serves it.
// The program keeps it until the process ends (the socket file stays behind
// at exit); destroying it stops the thread and closes the socket, which tests
// use to shut a guard down.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  struct State;
  explicit Listener(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// This process owns the socket; show requests arrive on `requests`.
struct Primary {
  ShowReceiver requests;
  std::unique_ptr<Listener> listener;
};
// Another copy answered and was sent "show".
struct AlreadyRunning {};
// The socket could not be bound: "Failed to bind single-instance socket: {}".
struct Failed {
  std::string message;
};
// Something that is not this program's running copy is at the path: a file
// other than a socket, or a listener that did not answer "show". The message
// names the path; the program writes it on standard error and exits non-zero.
struct Refused {
  std::string message;
};
using Outcome = std::variant<Primary, AlreadyRunning, Failed, Refused>;

// The guard at socket_path(). Call once, on the main thread, before the shell
// is built. Ends the process with "failed to spawn thread" when the listener
// thread cannot be started.
Outcome ensure_single_instance();
// The same at a given path (tests use a private folder).
Outcome ensure_single_instance_at(const std::filesystem::path& path);

// Sends "show" to the copy listening at the path, as a second launch does.
enum class ShowResult {
  NoCopy,    // nothing of this user accepts at the path
  Answered,  // a copy of this user took the request and answered
  Silent,    // a listener of this user accepted but gave no answer in time
};
ShowResult request_show(const std::filesystem::path& path,
                        std::chrono::milliseconds answer_timeout = kShowAnswerTimeout);
// request_show(path) == Answered.
bool send_show(const std::filesystem::path& path);

}  // namespace zentor::single_instance
