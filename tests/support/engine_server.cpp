/*
 * Runs the shipped engine as a server for end-to-end tests and makes the certificates, keys and
 * ports its document needs. Commands that run to completion go through one helper that turns a
 * failure into an error string, which the callers pass up. A server process is instead spawned
 * with a callback that fills a state shared with the object: the lines from standard error and a
 * flag for the end of the process. Starting waits on that state for the engine's own message, and
 * killing waits on it for the flag.
 */
#include "support/engine_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "support/sandbox.hpp"
#include "utils/process.hpp"

namespace zentor::testing {
namespace {

constexpr auto kStartDeadline = std::chrono::seconds(20);

// A program that could not be run and one that ran but reported failure both become errors. The
// second carries the tool's standard error, which is where the cause is usually found.
std::expected<process::Output, std::string> run(const std::string& program, std::vector<std::string> args) {
  auto out = process::real_runner().output({program, std::move(args), {}});
  if (!out) return std::unexpected(fmt::format("{}: {}", program, out.error()));
  if (!out->success()) return std::unexpected(fmt::format("{} failed: {}", program, out->err));
  return out;
}

// The value after "Name: " on its own line of the tool's output.
std::string field(const std::string& text, const std::string& name) {
  auto at = text.find(name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  // For "PublicKey: abc" the value begins two characters after the name, past the colon and the
  // space. Without a newline at the end, find gives npos and substr stops at the end of the text.
  return text.substr(at, text.find('\n', at) - at);
}

}  // namespace

std::filesystem::path shipped_engine() { return bin_dir() / "sing-box"; }

bool ships_real_engine() {
  auto version = process::real_runner().output({shipped_engine().string(), {"version"}, {}});
  return version && version->success() && version->out.starts_with("sing-box version ") &&
         version->out.find("-zentor-standin") == std::string::npos;
}

std::expected<TestPki, std::string> make_test_pki(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  auto ca_key = dir / "ca.key", request = dir / "server.csr", extensions = dir / "server.ext";
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before openssl reads it in the signing step.
  std::ofstream(extensions) << "subjectAltName=DNS:zentor.test,IP:127.0.0.1\n";
  // With -nodes the private key is stored unencrypted, so openssl does not stop to ask for a
  // passphrase.
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  if (auto ca = run("openssl",
                    with(with({"req", "-x509"}, ec_key),
                         {"-keyout", ca_key, "-out", pki.ca, "-days", "2", "-subj", "/CN=Zentor Test CA", "-addext",
                          "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
      !ca) {
    return std::unexpected(ca.error());
  }
  if (auto req = run("openssl",
                     with(with({"req"}, ec_key), {"-keyout", pki.key, "-out", request, "-subj", "/CN=zentor.test"}));
      !req) {
    return std::unexpected(req.error());
  }
  // Comes last because it needs the authority's certificate and key from the first command and the
  // request from the second. The names go in here through the extension file.
  if (auto cert = run("openssl", {"x509", "-req", "-in", request, "-CA", pki.ca, "-CAkey", ca_key, "-set_serial", "2",
                                  "-days", "2", "-out", pki.cert, "-extfile", extensions});
      !cert) {
    return std::unexpected(cert.error());
  }
  return pki;
}

std::expected<RealityKeys, std::string> make_reality_keys() {
  auto out = run(shipped_engine().string(), {"generate", "reality-keypair"});
  if (!out) return std::unexpected(out.error());
  RealityKeys keys{field(out->out, "PrivateKey"), field(out->out, "PublicKey")};
  if (keys.private_key.empty() || keys.public_key.empty()) {
    return std::unexpected("unexpected reality-keypair output: " + out->out);
  }
  return keys;
}

std::uint16_t free_loopback_port(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The port stays zero, which asks the system to pick a free one; getsockname then tells which it
  // was. The socket is closed before returning so that the engine can bind the port itself.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::expected<std::unique_ptr<EngineServer>, std::string> EngineServer::start(const nlohmann::json& document,
                                                                              const std::filesystem::path& file) {
  std::ofstream(file) << document.dump(2);
  auto shared = std::make_shared<Shared>();
  auto pid = process::real_runner().spawn(
      {shipped_engine().string(), {"run", "--disable-color", "-c", file.string()}, {}},
      [shared](const process::Event& event) {
        std::lock_guard lock(shared->mutex);
        if (event.kind == process::EventKind::Stderr) shared->lines.push_back(event.data);
        if (event.kind == process::EventKind::Terminated) shared->ended = true;
        shared->changed.notify_all();
      });
  if (!pid) return std::unexpected(pid.error());
  std::unique_ptr<EngineServer> server(new EngineServer(*pid, shared));

  std::string output;
  {
    std::unique_lock lock(shared->mutex);
    // The end of the process also stops the wait, so an engine that refuses its document is
    // reported at once and not after the full deadline. That is why the flag is checked again
    // below.
    bool started = shared->changed.wait_for(lock, kStartDeadline, [&] {
      if (shared->ended) return true;
      for (const auto& line : shared->lines) {
        if (line.find("sing-box started") != std::string::npos) return true;
      }
      return false;
    });
    if (started && !shared->ended) return server;
    for (const auto& line : shared->lines) output += line + "\n";
  }
  // The server object is destroyed on this return, which kills an engine that is still running but
  // never said it had started.
  return std::unexpected(fmt::format("the server engine did not start:\n{}", output));
}

EngineServer::~EngineServer() { kill(); }

void EngineServer::kill() {
  process::real_runner().signal(pid_, SIGKILL);
  std::unique_lock lock(shared_->mutex);
  // The flag stays set once the process has ended, so when the destructor follows an explicit kill
  // this wait returns immediately.
  shared_->changed.wait(lock, [&] { return shared_->ended; });
}

std::vector<std::string> EngineServer::lines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines;
}

}  // namespace zentor::testing
