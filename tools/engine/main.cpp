// The stand-in engine: "check -c PATH", "run -c PATH", "version".
//
// It speaks the configuration dialect, the control API, the SIGHUP reload and
// the standard-error lines the program expects of its engine, and really relays
// SOCKS5 and HTTP traffic. Proxy outbounds are emulated: the proxy server's TCP
// port must answer, then traffic goes straight to its destination, unencrypted.
// Every start says so in a WARN line; it is never to be presented as a VPN.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/arguments.hpp"
#include "config.hpp"
#include "hooks.hpp"
#include "instance.hpp"
#include "log.hpp"
#include "tun.hpp"

#ifndef ENGINE_VERSION
#define ENGINE_VERSION "0.0.0"
#endif

namespace engine {
namespace {

constexpr const char* kEmulationWarning =
    "stand-in: this is Zentor's stand-in engine, not a VPN: proxy outbounds are emulated, "
    "traffic goes directly to its destination and is not encrypted";

// The rights of a privileged copy. The program's copy runs with the user's uid
// and the file capability cap_net_admin: that capability is kept out of the
// effective set from the start (the configuration is read with the user's plain
// rights), raised only to open the TUN device, then given up for good before any
// listener opens. A copy that is set-user-id root (which the program never runs)
// gives up root at once, before reading anything: this engine never holds root
// it was not started with.
class Privilege {
 public:
  void begin() {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    ::getresuid(&ruid, &euid, &suid);
    ::getresgid(&rgid, &egid, &sgid);
    if (ruid == 0) return;  // root itself: nothing to give up
    if (euid != ruid || suid != ruid || egid != rgid || sgid != rgid) {
      set_id_ = true;
      // Leaving uid 0 also clears every capability the set-user-id start gave.
      if (::setresgid(rgid, rgid, rgid) != 0 || ::setresuid(ruid, ruid, ruid) != 0) {
        fail_ = fmt::format("give up set-id rights: {}", std::strerror(errno));
      }
    }
    auto caps = get();
    capable_ = caps && (caps->permitted[0] != 0 || caps->permitted[1] != 0);
    if (capable_) set_effective(false);
  }
  // Started with rights the user does not have (set-id or file capabilities).
  bool elevated() const { return set_id_ || capable_; }
  // Why the rights could not be handled at begin(); the engine must not go on.
  const std::string& failure() const { return fail_; }

  template <typename Fn>
  auto as_admin(Fn&& fn) {
    if (capable_) set_effective(true);
    auto result = fn();
    if (capable_) set_effective(false);
    return result;
  }

  // Gives up every capability for good; an error when any is left.
  std::optional<std::string> drop_for_good() {
    if (!fail_.empty()) return fail_;
    if (!capable_) return std::nullopt;
    Caps none{};
    if (!set(none)) return fmt::format("capset: {}", std::strerror(errno));
    auto left = get();
    if (!left || left->permitted[0] != 0 || left->permitted[1] != 0 || left->effective[0] != 0 ||
        left->effective[1] != 0) {
      return std::string("capabilities could be kept");
    }
    capable_ = false;
    return std::nullopt;
  }

 private:
  struct Caps {
    std::uint32_t effective[2] = {0, 0};
    std::uint32_t permitted[2] = {0, 0};
    std::uint32_t inheritable[2] = {0, 0};
  };

  static std::optional<Caps> get() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return std::nullopt;
    Caps c;
    for (int i = 0; i < 2; ++i) {
      c.effective[i] = data[i].effective;
      c.permitted[i] = data[i].permitted;
      c.inheritable[i] = data[i].inheritable;
    }
    return c;
  }
  static bool set(const Caps& c) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    for (int i = 0; i < 2; ++i) data[i] = {c.effective[i], c.permitted[i], c.inheritable[i]};
    return ::syscall(SYS_capset, &header, data) == 0;
  }
  // The effective set: all permitted capabilities, or none.
  void set_effective(bool on) {
    auto c = get();
    if (!c) {
      fail_ = fmt::format("capget: {}", std::strerror(errno));
      return;
    }
    for (int i = 0; i < 2; ++i) c->effective[i] = on ? c->permitted[i] : 0;
    if (!set(*c)) fail_ = fmt::format("capset: {}", std::strerror(errno));
  }

  bool set_id_ = false;
  bool capable_ = false;
  std::string fail_;
};

void copy_stderr_file(const Hooks& hooks) {
  if (hooks.stderr_file.empty()) return;
  std::ifstream in(hooks.stderr_file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) logger().raw(line + "\n");
}

void usage(FILE* out) {
  std::fputs(
      "Usage:\n"
      "  sing-box check -c PATH    validate a configuration\n"
      "  sing-box run -c PATH      run until SIGTERM or SIGINT; SIGHUP reloads PATH\n"
      "  sing-box version          print the version\n"
      "Global flags:\n"
      "  --disable-color           write the level words without colour codes\n",
      out);
}

// Set once from the command line and the environment, before anything is written.
bool colour = true;

void configure_logger(const Config& config) { logger().configure(config.level, config.timestamp, colour); }

int run(const std::string& path, const Hooks& hooks, Privilege& privilege) {
  // Signals are taken by this thread only, from the start: one that arrives
  // while the engine starts waits for it (SIGTERM then stops it at once), and
  // every other thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto& log = logger();
  auto config = load_config(path);
  if (!config) log.fatal(config.error());

  std::optional<TunDevice> tun;
  if (const Inbound* in = config->tun()) {
    auto opened = privilege.as_admin([&] { return open_tun(hooks.tun_device, *in); });
    if (!opened) log.fatal(fmt::format("start service: initialize inbound/tun[{}]: {}", in->tag, opened.error()));
    tun = *opened;
  }
  if (auto err = privilege.drop_for_good()) log.fatal(fmt::format("start service: drop capabilities: {}", *err));

  auto announce = [&](const Config& c) {
    configure_logger(c);
    log.log(Level::Warn, kEmulationWarning);
    if (const Inbound* in = c.tun()) {
      if (tun) {
        log.log(Level::Warn, fmt::format("inbound/tun[{}]: device {} is up; packets reaching it are not forwarded and "
                                         "no routes are installed",
                                         in->tag, tun->name));
      } else {
        log.log(Level::Error, fmt::format("inbound/tun[{}]: the TUN device can only be opened at start; running "
                                          "without it",
                                          in->tag));
      }
    }
  };

  announce(*config);
  auto instance = Instance::start(*config, hooks, tun.has_value());
  if (!instance) log.fatal(fmt::format("start service: {}", instance.error()));
  Config current = *config;
  std::unique_ptr<Instance> running = std::move(*instance);
  copy_stderr_file(hooks);

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGTERM && hooks.ignore_sigterm) {
      log.log(Level::Warn, "stand-in: SIGTERM ignored (ZENTOR_ENGINE_IGNORE_SIGTERM)");
      continue;
    }
    if (sig == SIGTERM || sig == SIGINT) break;
    // SIGHUP: a configuration that does not load leaves everything as it is.
    auto next = load_config(path);
    if (!next) {
      log.log(Level::Error, fmt::format("reload: {}", next.error()));
      continue;
    }
    running->stop();
    running.reset();
    announce(*next);
    auto started = Instance::start(*next, hooks, tun.has_value());
    if (started) {
      running = std::move(*started);
      current = std::move(*next);
      continue;
    }
    log.log(Level::Error, fmt::format("reload: start service: {}", started.error()));
    configure_logger(current);
    auto restored = Instance::start(current, hooks, tun.has_value());
    if (!restored) log.fatal(fmt::format("start service: {}", restored.error()));
    running = std::move(*restored);
  }
  running->stop();
  if (tun) ::close(tun->fd);
  return 0;
}

}  // namespace
}  // namespace engine

int main(int argc, char** argv) {
  using namespace engine;
  ::signal(SIGPIPE, SIG_IGN);
  Privilege privilege;
  privilege.begin();
  const bool secure = ::getauxval(AT_SECURE) != 0 || privilege.elevated();
  const Hooks hooks = Hooks::from_environment(secure);
  // A file that cannot be written is not the engine's business: nothing is said.
  (void)zentor::tools::record_arguments(hooks.args_file.c_str(), argc, argv, 0600);

  const char* no_colour = std::getenv("NO_COLOR");
  colour = !(no_colour && *no_colour);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--disable-color") colour = false;
  }
  auto& log = logger();
  log.set_colour(colour);
  if (!privilege.failure().empty()) log.fatal(privilege.failure());
  std::string command;
  std::optional<std::string> config_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--disable-color") continue;
    if (arg == "-h" || arg == "--help" || arg == "help") {
      usage(stdout);
      return 0;
    }
    if (arg == "-c" || arg == "--config") {
      if (i + 1 >= argc) log.fatal(fmt::format("flag needs an argument: {}", arg));
      if (config_path) log.fatal("only one configuration file is supported");
      config_path = argv[++i];
    } else if (arg.starts_with("-c=") || arg.starts_with("--config=")) {
      if (config_path) log.fatal("only one configuration file is supported");
      config_path = arg.substr(arg.find('=') + 1);
    } else if (arg.starts_with("-")) {
      log.fatal(fmt::format("unknown flag: {}", arg));
    } else if (command.empty()) {
      command = arg;
    } else {
      log.fatal(fmt::format("unexpected argument \"{}\"", arg));
    }
  }
  if (command.empty()) {
    usage(stderr);
    log.fatal("missing command: expected check, run or version");
  }
  if (command == "version") {
    if (auto err = privilege.drop_for_good()) log.fatal(*err);
    std::printf(
        "sing-box version %s-zentor-standin\n\n"
        "Zentor stand-in engine: proxy outbounds are emulated; traffic is not encrypted.\n",
        ENGINE_VERSION);
    return 0;
  }
  if (command != "check" && command != "run") log.fatal(fmt::format("unknown command \"{}\"", command));
  if (!config_path || config_path->empty()) log.fatal("missing configuration: use -c PATH");
  if (command == "check") {
    if (auto err = privilege.drop_for_good()) log.fatal(*err);
    auto config = load_config(*config_path);
    if (!config) log.fatal(config.error());
    return 0;
  }
  return run(*config_path, hooks, privilege);
}
