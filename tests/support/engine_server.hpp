// The real engine on the server side of end-to-end tests: the shipped sing-box
// run with a document written by the test, and what such servers need (a test
// certificate authority, Reality keys, free loopback ports).
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zentor::testing {

// The engine the build ships beside the program ("sing-box" in the build
// folder), and whether it is the real one: a build without Go ships the
// stand-in under that name.
std::filesystem::path shipped_engine();
bool ships_real_engine();

// A certificate authority made for one test and a server certificate it signed
// for the name "zentor.test" and the address 127.0.0.1; PEM files under the
// given folder, made with the openssl tool. Nothing is added to any store: a
// client trusts it only when told to (SSL_CERT_FILE naming `ca`).
struct TestPki {
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path key;
};
std::expected<TestPki, std::string> make_test_pki(const std::filesystem::path& dir);

// A Reality key pair from `sing-box generate reality-keypair`.
struct RealityKeys {
  std::string private_key;
  std::string public_key;
};
std::expected<RealityKeys, std::string> make_reality_keys();

// A port of 127.0.0.1 that is free for this socket type (SOCK_STREAM or
// SOCK_DGRAM) at this moment; 0 when none could be bound.
std::uint16_t free_loopback_port(int type = SOCK_STREAM);

// One engine process running a server document. It is ended (SIGKILL) and
// reaped when the object goes.
class EngineServer {
 public:
  // Writes the document to `file` and starts the shipped engine on it; returns
  // once the engine says it has started, or its output when it ends or does
  // not say so within the deadline.
  static std::expected<std::unique_ptr<EngineServer>, std::string> start(const nlohmann::json& document,
                                                                         const std::filesystem::path& file);
  ~EngineServer();
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  // Ends the engine at once, as a server that goes away, and waits until it is
  // gone: its ports are closed when this returns.
  void kill();
  // The lines it wrote on standard error so far.
  std::vector<std::string> lines() const;

 private:
  // Filled by the engine's output watcher, which may outlive a failed start.
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool ended = false;
  };

  EngineServer(std::uint32_t pid, std::shared_ptr<Shared> shared) : pid_(pid), shared_(std::move(shared)) {}

  std::uint32_t pid_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zentor::testing
