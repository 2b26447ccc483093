// Loopback helpers for the end-to-end tests: a TCP listener that stands for a
// proxy server, a tiny web server, requests through a proxy, finding the
// engine process.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"
#include "utils/fd.hpp"

namespace zentor::testing {

// A listening socket that accepts connections and drops them: what the
// engine's emulated proxy outbound needs to find the server reachable.
class FakeProxyServer {
 public:
  // Closes the listener: from now on the server counts as down.
  void shut() { server_.shut(); }
  std::uint16_t port() const { return server_.port(); }

 private:
  LoopbackServer server_{[](int) {}};
};

// Answers every request with 200 and a body of the given size.
class WebServer {
 public:
  explicit WebServer(std::size_t body_size) : body_(body_size, 'z') {}
  std::uint16_t port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

 private:
  std::string body_;
  LoopbackServer server_{[this](int c) {
    read_head(c);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                        "\r\nConnection: close\r\n\r\n" + body_;
    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }};
};

// GET through a proxy URL ("socks5h://..." or "http://..."); the body length,
// or none on failure.
inline std::optional<std::size_t> fetch_through(const std::string& proxy, const std::string& url) {
  CURL* curl = curl_easy_init();
  std::size_t received = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void* user) {
        *static_cast<std::size_t*>(user) += size * n;
        return size * n;
      });
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status != 200) return std::nullopt;
  return received;
}

// Saves the session's settings without TUN mode and with a preferred SOCKS port
// that is free right now (the system picks it), so a connect runs the plain
// engine on ports no other test prefers.
template <typename Session>
void use_plain_engine_on_a_free_port(Session& session) {
  auto config = session.ok("get_config");
  config["tun_mode"] = false;
  config["proxy_port"] = free_port();
  session.ok("update_config", {{"config", config}});
}

// Process ids whose command line mentions the text (our engine, by its
// configuration path inside the test's sandbox).
inline std::vector<int> processes_mentioning(const std::string& text) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read is simply not counted.
    auto cmdline = read_whole_file((entry.path() / "cmdline").c_str()).value_or("");
    if (cmdline.find(text) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace zentor::testing
