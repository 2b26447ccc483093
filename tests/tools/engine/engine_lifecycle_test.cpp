// The engine's life: stop on SIGTERM and SIGINT, reload on SIGHUP (a good file,
// a bad file, a file whose ports are taken), the test hooks, and the TUN start
// through the privileged copy, which keeps no rights once its device is open.
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/file_caps.hpp"
#include "tools/engine/engine_harness.hpp"

namespace zentor::testing::engine {
namespace {

const std::string kSecret = "s3cret";
const std::string kWarning = "proxy outbounds are emulated";

class EngineLifecycle : public SandboxTest {
 protected:
  fs::path config_path() const { return sandbox_.home() / "sing-box-config.json"; }
  void write_config(const Ports& ports, const std::string& secret, json rules = json::array()) {
    write_file(config_path(), program_config(ports, proxy_server_.port(), secret, std::move(rules)).dump(2));
  }
  std::unique_ptr<EngineProcess> start(const Env& env = {}) {
    auto e = std::make_unique<EngineProcess>(sandbox_.home(), config_path(), env);
    return e;
  }
  bool socks_works(uint16_t socks_port) {
    SocksResult r;
    socks_connect(r, socks_port, "127.0.0.1", echo_.port());
    return r.rep == 0;
  }

  Ports ports_;
  TestServer echo_;
  TestServer proxy_server_{TestServer::Mode::AcceptOnly};
};

TEST_F(EngineLifecycle, StopsPromptlyOnSigtermAndSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    write_config(ports_, kSecret);
    auto engine = start();
    ASSERT_TRUE(api_ready(ports_.api, kSecret)) << engine->err();
    // A connection and a traffic stream in flight do not hold the engine up.
    SocksResult open;
    socks_connect(open, ports_.socks, "127.0.0.1", echo_.port());
    ASSERT_EQ(open.rep, 0);
    TrafficStream stream(ports_.api, kSecret);
    ASSERT_TRUE(stream.next());
    engine->signal(sig);
    EXPECT_EQ(engine->wait_exit(), 0) << engine->err();
    EXPECT_EQ(connect_loopback(ports_.socks), -1);
    EXPECT_EQ(connect_loopback(ports_.api), -1);
    // Exactly one warning that this is no VPN, and nothing worse.
    EXPECT_EQ(engine->count(kWarning), 1u);
    EXPECT_EQ(engine->count("ERROR"), 0u) << engine->err();
  }
}

TEST_F(EngineLifecycle, LinesHaveTheEnginesFormWithColourUnlessDisabled) {
  write_config(ports_, kSecret);
  {
    auto engine = start();
    ASSERT_TRUE(engine->err_contains(kWarning));
    auto line = lines_of(engine->err()).at(0);
    // "+0000 2026-12-17 06:10:22 <ESC>[33mWARN<ESC>[0m stand-in: ..."
    EXPECT_EQ(line.find("\x1b[33mWARN\x1b[0m stand-in: "), 26u) << line;
    EXPECT_TRUE(line[0] == '+' || line[0] == '-') << line;
  }
  auto engine = start({{"NO_COLOR", "1"}});
  ASSERT_TRUE(engine->err_contains(kWarning));
  auto line = lines_of(engine->err()).at(0);
  EXPECT_EQ(line.find(" WARN stand-in: "), 25u) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST_F(EngineLifecycle, SighupReloadsAGoodFileInTheSameProcess) {
  write_config(ports_, kSecret);
  auto engine = start();
  ASSERT_TRUE(api_ready(ports_.api, kSecret));
  ASSERT_TRUE(socks_works(ports_.socks));

  // New ports, a new secret and a rule that now blocks the echo server.
  Ports next;
  write_config(next, "other", json::array({{{"ip_cidr", {"127.0.0.0/8"}}, {"outbound", "block"}}}));
  engine->signal(SIGHUP);
  ASSERT_TRUE(api_ready(next.api, "other")) << engine->err();
  EXPECT_TRUE(engine->running());
  EXPECT_EQ(engine->count(kWarning), 2u);
  EXPECT_EQ(connect_loopback(ports_.socks), -1);
  EXPECT_EQ(api_get(next.api, "/configs", kSecret).status, 401);
  SocksResult r;
  socks_connect(r, next.socks, "127.0.0.1", echo_.port());
  EXPECT_EQ(r.rep, 2);

  // Reloading onto the same ports works too (listeners are closed first).
  write_config(next, "third");
  engine->signal(SIGHUP);
  ASSERT_TRUE(api_ready(next.api, "third")) << engine->err();
  EXPECT_TRUE(socks_works(next.socks));
  engine->signal(SIGTERM);
  EXPECT_EQ(engine->wait_exit(), 0);
}

TEST_F(EngineLifecycle, SighupWithABadFileKeepsEverythingRunning) {
  write_config(ports_, kSecret);
  auto engine = start();
  ASSERT_TRUE(api_ready(ports_.api, kSecret));

  write_file(config_path(), R"({"log": {"level": "warn"}, "inbounds": [{"type": "socks", "listen_port": "x"}]})");
  engine->signal(SIGHUP);
  ASSERT_TRUE(engine->err_contains("reload: decode config at " + config_path().string() +
                                   ": inbounds[0].listen_port: expected integer, got string"))
      << engine->err();
  for (auto& line : lines_of(engine->err())) {
    if (line.find("reload:") != std::string::npos) EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
  }
  EXPECT_EQ(engine->count(kWarning), 1u);
  EXPECT_EQ(api_get(ports_.api, "/configs", kSecret).status, 200);
  EXPECT_TRUE(socks_works(ports_.socks));

  // A valid file whose port is taken: the reload fails and the old configuration
  // comes back on its ports.
  TestServer squatter;
  Ports taken = ports_;
  taken.http = squatter.port();
  write_config(taken, "other");
  engine->signal(SIGHUP);
  ASSERT_TRUE(engine->err_contains("reload: start service: start inbound/http[http-in]: listen tcp 127.0.0.1:" +
                                   std::to_string(squatter.port()) + ": bind: address already in use"))
      << engine->err();
  EXPECT_TRUE(api_ready(ports_.api, kSecret)) << engine->err();
  EXPECT_TRUE(socks_works(ports_.socks));
  EXPECT_TRUE(engine->running());
}

TEST_F(EngineLifecycle, TestHooks) {
  auto lines = sandbox_.home() / "lines.txt";
  write_file(lines, "+0000 2026-01-01 00:00:00 \x1b[31mFATAL\x1b[0m hook line one\nsecond line\n");
  write_config(ports_, kSecret);
  auto engine = start({{"ZENTOR_ENGINE_IGNORE_SIGTERM", "1"},
                       {"ZENTOR_ENGINE_CONFIGS_STATUS", "503"},
                       {"ZENTOR_ENGINE_STDERR_FILE", lines.string()},
                       {"ZENTOR_ENGINE_API_DELAY_MS", "200"},
                       {"ZENTOR_ENGINE_API_RESPONSE_DELAY_MS", "50"}});
  // The file's lines come out unchanged, after the start.
  ASSERT_TRUE(engine->err_contains("second line\n"));
  EXPECT_NE(engine->err().find("\n+0000 2026-01-01 00:00:00 \x1b[31mFATAL\x1b[0m hook line one\nsecond line\n"),
            std::string::npos);
  // "/configs" answers with the forced status once the delayed API is up;
  // the secret is still checked first and the other paths are unchanged.
  ASSERT_TRUE(wait_for([&] { return api_get(ports_.api, "/configs", kSecret).status == 503; }));
  EXPECT_EQ(api_get(ports_.api, "/configs").status, 401);
  TrafficStream stream(ports_.api, kSecret);
  EXPECT_TRUE(stream.next());

  engine->signal(SIGTERM);
  ASSERT_TRUE(engine->err_contains("SIGTERM ignored"));
  EXPECT_TRUE(engine->running());
  EXPECT_TRUE(socks_works(ports_.socks));
  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait_exit(), 0);
}

// --- TUN through the privileged copy ---------------------------------------

constexpr uid_t kNobody = 65534;

// A world-readable folder outside the sandbox HOME (which only its owner can
// enter), holding a root-owned copy of the engine, run as an unprivileged user
// in a network namespace of its own, so its device and addresses never reach
// the machine's network. The namespace gets a TUN node anyone may open (as a
// desktop's /dev/net/tun is) on a private mount; the node's rights are not what
// is tested here: creating a device needs cap_net_admin whoever opens it.
class PrivilegedCopy {
 public:
  PrivilegedCopy() {
    std::string pattern = (fs::temp_directory_path() / "zentor-engine-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);
    fs::create_directory(dir_ / "dev");
  }
  ~PrivilegedCopy() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  fs::path binary() const { return dir_ / "sing-box-elevated"; }

  // Runs the copy as the unprivileged user, in a new network and mount
  // namespace with loopback up, with stderr to a file. Only system calls
  // between fork and exec: every text is made before.
  pid_t spawn(const std::vector<std::string>& args, const Env& env, const fs::path& err) const {
    std::vector<std::string> argv_s = {binary().string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = make_env(env);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dev = (dir_ / "dev").string();
    const std::string node = (dir_ / "dev" / "tun").string();
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fd, 2);
      if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(120);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
      if (::mount("none", dev.c_str(), "tmpfs", 0, "mode=0755") != 0) ::_exit(122);
      if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(10, 200)) != 0 || ::chmod(node.c_str(), 0666) != 0) {
        ::_exit(123);
      }
      if (::mount(node.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) != 0) ::_exit(124);
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq lo{};
      std::memcpy(lo.ifr_name, "lo", 3);
      lo.ifr_flags = IFF_UP | IFF_RUNNING;
      if (s < 0 || ::ioctl(s, SIOCSIFFLAGS, &lo) != 0) ::_exit(125);
      ::setgroups(0, nullptr);
      if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fd);
    return pid;
  }

 private:
  fs::path dir_;
};

std::optional<int> wait_pid(pid_t pid) {
  int status = 0;
  if (!wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string status_line(pid_t pid, const std::string& key) {
  for (auto& line : lines_of(read_file(fs::path("/proc") / std::to_string(pid) / "status"))) {
    if (line.starts_with(key + ":")) return line;
  }
  return {};
}

// The copy the program prepares (root, the user's group, 0750, cap_net_admin)
// opens the device as the user and then gives the capability up; a set-user-id
// root copy, which the program never runs, gives root up before reading
// anything and so can neither read a root-only document nor create a device.
TEST(EngineTun, PrivilegedCopyRunsAsTheUserAndKeepsNoRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a root-owned copy";
  if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun here";
  if (!have_capability_tools()) GTEST_SKIP() << "needs setcap (libcap2-bin)";

  struct Case {
    const char* name;
    gid_t group;
    mode_t mode;
    bool capability;
    mode_t config_mode;
    std::string fatal;  // empty: the engine runs
  };
  const std::vector<Case> cases = {
      {"capability copy", kNobody, 0750, true, 0644, ""},
      {"set-user-id root copy, root-only document", 0, 04755, false, 0600,
       "FATAL[0000] read config at {}: Permission denied\n"},
      {"set-user-id root copy", 0, 04755, false, 0644,
       "FATAL[0000] start service: initialize inbound/tun[tun-in]: create tun interface: Operation not "
       "permitted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivilegedCopy copy;
    ASSERT_FALSE(copy.dir().empty());
    struct statvfs vfs {};
    if (::statvfs(copy.dir().c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID)) {
      GTEST_SKIP() << "the temporary folder is mounted nosuid";
    }
    fs::copy_file(engine_path(), copy.binary());
    ASSERT_EQ(::chown(copy.binary().c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(copy.binary().c_str(), c.mode), 0);
    if (c.capability) ASSERT_TRUE(set_file_capabilities(copy.binary(), "cap_net_admin+ep"));

    Ports ports;
    auto config = copy.dir() / "config.json";
    write_file(config, program_config(ports, ports.api, kSecret, json::array(), /*tun=*/true).dump());
    ::chmod(config.c_str(), c.config_mode);
    auto args_file = copy.dir() / "args.jsonl";
    // Hooks must not steer a privileged engine: neither is honoured. (The leak
    // checker cannot inspect a process with rights of its own, so it is off.)
    Env env = {{"ZENTOR_ENGINE_ARGS_FILE", args_file.string()},
               {"ZENTOR_ENGINE_TUN_DEVICE", "/nonexistent"},
               {"ASAN_OPTIONS", "detect_leaks=0"}};
    auto err = copy.dir() / "run.err";
    pid_t pid = copy.spawn({"run", "-c", config.string(), "--disable-color"}, env, err);
    ASSERT_GT(pid, 0);
    if (!c.fatal.empty()) {
      EXPECT_EQ(wait_pid(pid), 1);
      EXPECT_EQ(read_file(err), fmt::format(fmt::runtime(c.fatal), config.string()));
      continue;
    }
    // The line naming the device comes after the capability is given up.
    std::string device;
    ASSERT_TRUE(wait_for([&] {
      for (auto& line : lines_of(read_file(err))) {
        auto at = line.find("device ");
        if (at != std::string::npos && line.find(" is up") != std::string::npos) {
          device = line.substr(at + 7, line.find(' ', at + 7) - at - 7);
        }
      }
      return !device.empty();
    })) << read_file(err);
    EXPECT_EQ(status_line(pid, "Uid"), "Uid:\t65534\t65534\t65534\t65534");
    EXPECT_EQ(status_line(pid, "Gid"), "Gid:\t65534\t65534\t65534\t65534");
    EXPECT_EQ(status_line(pid, "CapPrm"), "CapPrm:\t0000000000000000");
    EXPECT_EQ(status_line(pid, "CapEff"), "CapEff:\t0000000000000000");
    // The device, with its address, is in the engine's namespace, not ours.
    const auto net = fs::path("/proc") / std::to_string(pid) / "net";
    EXPECT_NE(read_file(net / "dev").find(" " + device + ":"), std::string::npos);
    EXPECT_NE(read_file(net / "fib_trie").find("|-- 172.19.0.1\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::path("/sys/class/net") / device));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_pid(pid), 0) << read_file(err);
    EXPECT_FALSE(fs::exists(args_file));
  }
}

}  // namespace
}  // namespace zentor::testing::engine
