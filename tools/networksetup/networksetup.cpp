// networksetup: a stand-in for the macOS network configuration tool, limited to
// the flags the system-proxy code runs. Network services and their web, secure-web
// and SOCKS proxy settings live in a JSON state file instead of the system's
// network database, so tests can prepare and inspect them.
//
// Environment:
//   ZENTOR_NETWORKSETUP_STATE   path of the state file. Default:
//                               $XDG_STATE_HOME/zentor/networksetup.json when
//                               XDG_STATE_HOME is absolute, else
//                               $HOME/.local/state/zentor/networksetup.json.
//   ZENTOR_NETWORKSETUP_RECORD  when set, every run first appends its arguments
//                               (program name left out) to that file as one JSON
//                               array line.
//   ZENTOR_NETWORKSETUP_FAIL    a flag, e.g. "-setsecurewebproxystate": runs with
//                               that flag print "** Error: injected failure" on
//                               standard error, exit 1 and change nothing.
//   ZENTOR_NETWORKSETUP_DELAY_FILE  path of a file holding a number of
//                               milliseconds (at most 60000): while it is there,
//                               every run that changes a setting waits that long
//                               before it does, as on a slow or busy machine.
//
// Flags (KIND is webproxy, securewebproxy or socksfirewallproxy):
//   -listallnetworkservices            the header line, then one service per line,
//                                      "*" in front of a disabled one
//   -getKIND <service>                 "Enabled: Yes|No", "Server: <host>",
//                                      "Port: <n>", "Authenticated Proxy Enabled: 0"
//   -setKIND <service> <host> <port>   sets server and port; on/off is kept
//   -setKINDstate <service> on|off     switches that proxy on or off
// Set flags print nothing on success. Errors go to standard error. Exit status:
// 0 success; 1 no or unknown flag, unusable state file, injected failure;
// 4 invalid parameters (argument count, unknown service, port, on/off word).
//
// State file, rewritten whole (temporary file and rename) under an exclusive
// flock on "<state>.lock":
//   {"services": [{"name": "Wi-Fi", "enabled": true,
//                  "web":        {"enabled": false, "server": "", "port": 0},
//                  "secure_web": {"enabled": false, "server": "", "port": 0},
//                  "socks":      {"enabled": false, "server": "", "port": 0}}]}
// When read, a service's "enabled" defaults to true and a missing proxy to off,
// empty server, port 0; any other key is refused. A missing file stands for the
// default state: one enabled service "Wi-Fi" with every proxy off. A state file
// that cannot be read is reported and never overwritten.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/arguments.hpp"
#include "utils/fd.hpp"

namespace {

using zentor::write_all;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr int kExitFailure = 1;
constexpr int kExitBadParameters = 4;
constexpr std::string_view kHeader = "An asterisk (*) denotes that a network service is disabled.";
constexpr std::string_view kInvalid = "** Error: The parameters were not valid.";

struct Proxy {
  bool enabled = false;
  std::string server;
  int port = 0;
};

struct Service {
  std::string name;
  bool enabled = true;
  Proxy web;
  Proxy secure_web;
  Proxy socks;
};

struct State {
  std::vector<Service> services;
};

struct Kind {
  std::string_view flag_word;  // as in -get<word>
  std::string_view key;        // in the state file
  Proxy Service::*member;
};

constexpr Kind kKinds[] = {
    {"webproxy", "web", &Service::web},
    {"securewebproxy", "secure_web", &Service::secure_web},
    {"socksfirewallproxy", "socks", &Service::socks},
};

// The outcome of a run: exit status, standard output, standard error.
struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
};

Outcome fail(int status, std::string message) { return {status, "", std::move(message) + "\n"}; }

std::string sys_error(int err) { return std::strerror(err); }

std::expected<fs::path, std::string> state_path() {
  if (const char* p = std::getenv("ZENTOR_NETWORKSETUP_STATE"); p != nullptr && *p != '\0') return fs::path(p);
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && *x == '/') {
    return fs::path(x) / "zentor" / "networksetup.json";
  }
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    return fs::path(h) / ".local" / "state" / "zentor" / "networksetup.json";
  }
  return std::unexpected("** Error: No state file location: set ZENTOR_NETWORKSETUP_STATE or HOME.");
}

State default_state() {
  State s;
  s.services.push_back(Service{.name = "Wi-Fi"});
  return s;
}

// Throws std::runtime_error with a message naming the offending key.
Proxy proxy_from_json(const Json& j, std::string_view where) {
  if (!j.is_object()) throw std::runtime_error(fmt::format("{} is not an object", where));
  Proxy p;
  for (const auto& [key, value] : j.items()) {
    if (key == "enabled" && value.is_boolean()) {
      p.enabled = value.get<bool>();
    } else if (key == "server" && value.is_string()) {
      p.server = value.get<std::string>();
    } else if (key == "port" && value.is_number_integer() && value.get<long long>() >= 0 &&
               value.get<long long>() <= 65535) {
      p.port = value.get<int>();
    } else {
      throw std::runtime_error(fmt::format("{}: unexpected or invalid key \"{}\"", where, key));
    }
  }
  return p;
}

std::expected<State, std::string> parse_state(const std::string& text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return std::unexpected(fmt::format("not valid JSON (byte {})", e.byte));
  }
  try {
    if (!doc.is_object() || doc.size() != 1 || !doc.contains("services") || !doc["services"].is_array()) {
      throw std::runtime_error("expected an object holding only a \"services\" array");
    }
    State state;
    for (const auto& item : doc["services"]) {
      if (!item.is_object()) throw std::runtime_error("a service is not an object");
      Service s;
      bool named = false;
      for (const auto& [key, value] : item.items()) {
        if (key == "name" && value.is_string() && !value.get<std::string>().empty()) {
          s.name = value.get<std::string>();
          named = true;
        } else if (key == "enabled" && value.is_boolean()) {
          s.enabled = value.get<bool>();
        } else if (const Kind* kind = [&]() -> const Kind* {
                     for (const auto& k : kKinds) {
                       if (k.key == key) return &k;
                     }
                     return nullptr;
                   }()) {
          s.*(kind->member) = proxy_from_json(value, key);
        } else {
          throw std::runtime_error(fmt::format("service: unexpected or invalid key \"{}\"", key));
        }
      }
      if (!named) throw std::runtime_error("a service has no \"name\"");
      state.services.push_back(std::move(s));
    }
    return state;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Json to_json(const State& state) {
  Json services = Json::array();
  for (const auto& s : state.services) {
    Json item{{"name", s.name}, {"enabled", s.enabled}};
    for (const auto& k : kKinds) {
      const Proxy& p = s.*(k.member);
      item[std::string(k.key)] = Json{{"enabled", p.enabled}, {"server", p.server}, {"port", p.port}};
    }
    services.push_back(std::move(item));
  }
  return Json{{"services", std::move(services)}};
}

std::string state_error(const fs::path& path, std::string_view reason) {
  return fmt::format("** Error: Cannot use the network settings in {}: {}", path.string(), reason);
}

std::expected<State, std::string> load_state(const fs::path& path) {
  auto text = zentor::read_whole_file(path.c_str());
  if (!text) {
    if (text.error() == ENOENT) return default_state();
    return std::unexpected(state_error(path, sys_error(text.error())));
  }
  auto state = parse_state(*text);
  if (!state) return std::unexpected(state_error(path, state.error()));
  return state;
}

// Writes the whole state to a temporary file beside the target, syncs it and
// renames it over the target, so readers see either the old or the new state.
std::expected<void, std::string> save_state(const fs::path& path, const State& state) {
  std::string text = to_json(state).dump(2) + "\n";
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{}", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(state_error(path, sys_error(errno)));
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(state_error(path, sys_error(err)));
  }
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Holds an exclusive flock on "<state>.lock" for its lifetime, serialising the
// read-change-write of concurrent runs.
class StateLock {
 public:
  static std::expected<StateLock, std::string> acquire(const fs::path& state) {
    std::error_code ec;
    if (state.has_parent_path()) fs::create_directories(state.parent_path(), ec);
    if (ec) return std::unexpected(state_error(state, ec.message()));
    fs::path lock_path = state;
    lock_path += ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(state_error(state, sys_error(errno)));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        ::close(fd);
        return std::unexpected(state_error(state, sys_error(err)));
      }
    }
    return StateLock(fd);
  }
  StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_;
};

Service* find_service(State& state, std::string_view name) {
  for (auto& s : state.services) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Outcome unknown_service(std::string_view name) {
  return fail(kExitBadParameters, fmt::format("{} is not a recognized network service.\n{}", name, kInvalid));
}

std::optional<int> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

std::optional<bool> parse_on_off(std::string_view text) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string word = lower(text);
  if (word == "on") return true;
  if (word == "off") return false;
  return std::nullopt;
}

enum class Action { List, Get, Set, SetState };

struct Command {
  Action action;
  const Kind* kind = nullptr;
  std::string usage;
  size_t arg_count;  // arguments after the flag
};

std::optional<Command> parse_flag(std::string_view flag) {
  if (flag == "-listallnetworkservices") {
    return Command{Action::List, nullptr, "Usage: networksetup -listallnetworkservices", 0};
  }
  for (const auto& k : kKinds) {
    if (flag == fmt::format("-get{}", k.flag_word)) {
      return Command{Action::Get, &k, fmt::format("Usage: networksetup {} <networkservice>", flag), 1};
    }
    if (flag == fmt::format("-set{}", k.flag_word)) {
      return Command{Action::Set, &k,
                     fmt::format("Usage: networksetup {} <networkservice> <domain> <port number>", flag), 3};
    }
    if (flag == fmt::format("-set{}state", k.flag_word)) {
      return Command{Action::SetState, &k, fmt::format("Usage: networksetup {} <networkservice> <on off>", flag), 2};
    }
  }
  return std::nullopt;
}

Outcome list_services(const State& state) {
  Outcome o;
  o.out = std::string(kHeader) + "\n";
  for (const auto& s : state.services) o.out += (s.enabled ? "" : "*") + s.name + "\n";
  return o;
}

Outcome show_proxy(const Proxy& p) {
  return {0,
          fmt::format("Enabled: {}\nServer: {}\nPort: {}\nAuthenticated Proxy Enabled: 0\n", p.enabled ? "Yes" : "No",
                      p.server, p.port),
          ""};
}

Outcome run(const std::vector<std::string>& args) {
  if (args.empty()) {
    return fail(kExitFailure, "Usage: networksetup <flag> [arguments...]");
  }
  const std::string& flag = args[0];
  auto command = parse_flag(flag);
  if (!command) return fail(kExitFailure, fmt::format("** Error: Unknown option {}.", flag));
  if (const char* injected = std::getenv("ZENTOR_NETWORKSETUP_FAIL"); injected != nullptr && flag == injected) {
    return fail(kExitFailure, "** Error: injected failure");
  }
  if (args.size() - 1 != command->arg_count) return fail(kExitBadParameters, command->usage);

  auto path = state_path();
  if (!path) return fail(kExitFailure, path.error());

  if (command->action == Action::List || command->action == Action::Get) {
    // Writers replace the file by rename, so a plain read sees a whole state.
    auto state = load_state(*path);
    if (!state) return fail(kExitFailure, state.error());
    if (command->action == Action::List) return list_services(*state);
    Service* service = find_service(*state, args[1]);
    if (service == nullptr) return unknown_service(args[1]);
    return show_proxy(service->*(command->kind->member));
  }

  if (const char* delay_file = std::getenv("ZENTOR_NETWORKSETUP_DELAY_FILE"); delay_file != nullptr) {
    if (auto text = zentor::read_whole_file(delay_file)) {
      long ms = std::strtol(text->c_str(), nullptr, 10);
      if (ms > 0 && ms <= 60000) ::usleep(static_cast<useconds_t>(ms) * 1000);
    }
  }
  auto lock = StateLock::acquire(*path);
  if (!lock) return fail(kExitFailure, lock.error());
  auto state = load_state(*path);
  if (!state) return fail(kExitFailure, state.error());
  Service* service = find_service(*state, args[1]);
  if (service == nullptr) return unknown_service(args[1]);
  Proxy& proxy = service->*(command->kind->member);
  if (command->action == Action::Set) {
    if (args[2].empty()) return fail(kExitBadParameters, fmt::format("A domain is required.\n{}", kInvalid));
    auto port = parse_port(args[3]);
    if (!port) return fail(kExitBadParameters, fmt::format("{} is not a valid port number.\n{}", args[3], kInvalid));
    proxy.server = args[2];
    proxy.port = *port;
  } else {
    auto on = parse_on_off(args[2]);
    if (!on)
      return fail(kExitBadParameters, fmt::format("{} is not a valid state; use on or off.\n{}", args[2], kInvalid));
    proxy.enabled = *on;
  }
  if (auto saved = save_state(*path, *state); !saved) return fail(kExitFailure, saved.error());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  zentor::tools::record_arguments_or_warn("networksetup", std::getenv("ZENTOR_NETWORKSETUP_RECORD"), argc, argv);
  Outcome outcome;
  try {
    outcome = run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    outcome = fail(kExitFailure, fmt::format("** Error: {}", e.what()));
  }
  write_all(STDOUT_FILENO, outcome.out);
  write_all(STDERR_FILENO, outcome.err);
  return outcome.status;
}
