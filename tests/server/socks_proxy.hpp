// A small SOCKS5 proxy on loopback for tests: no authentication, CONNECT to an
// IPv4 address or a domain name, then a plain relay. Counts its connections.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/loopback_server.hpp"

namespace zentor::testing {

// The handler passed to server_ captures this, so a proxy must stay at the address where it was
// built. serve() handles one client from greeting to end of relay and closes only the upstream
// socket it opened.
class Socks5Proxy {
 public:
  std::uint16_t port() const { return server_.port(); }
  int connections() const { return server_.accepted(); }

 private:
  // TCP may deliver a message in fragments, so this loops until n bytes are in. End of stream or
  // an error gives false; n of 0 gives true without reading.
  static bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      auto got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void serve(int client) {
    int upstream = -1;
    std::uint8_t head[4];
    // The method count is one byte, so 255 entries hold the longest list a client can announce.
    std::uint8_t methods[255];
    if (read_exact(client, head, 2) && read_exact(client, methods, head[1])) {
      const std::uint8_t choice[2] = {5, 0};
      ::send(client, choice, 2, MSG_NOSIGNAL);
      if (read_exact(client, head, 4) && head[1] == 1) {
        std::string host;
        // One length byte plus a name of at most 255 bytes.
        std::uint8_t addr[256];
        if (head[3] == 1 && read_exact(client, addr, 4)) {
          char text[INET_ADDRSTRLEN];
          host = ::inet_ntop(AF_INET, addr, text, sizeof text);
        } else if (head[3] == 3 && read_exact(client, addr, 1) && read_exact(client, addr + 1, addr[0])) {
          host.assign(reinterpret_cast<char*>(addr + 1), addr[0]);
        }
        std::uint8_t port_bytes[2];
        if (!host.empty() && read_exact(client, port_bytes, 2)) {
          addrinfo hints{};
          hints.ai_family = AF_INET;
          hints.ai_socktype = SOCK_STREAM;
          addrinfo* found = nullptr;
          // The port arrives high byte first: bytes 1 and 187 give 1 * 256 + 187 = 443.
          const auto port = std::to_string((port_bytes[0] << 8) | port_bytes[1]);
          if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
            upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(upstream, found->ai_addr, found->ai_addrlen) != 0) {
              ::close(upstream);
              upstream = -1;
            }
            ::freeaddrinfo(found);
          }
        }
      }
      // An unknown command or address type, a failed lookup and a failed connect all leave
      // upstream at -1 and so share reply code 5.
      const std::uint8_t reply[10] = {5, static_cast<std::uint8_t>(upstream >= 0 ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
      ::send(client, reply, sizeof reply, MSG_NOSIGNAL);
    }
    if (upstream >= 0) relay(client, upstream);
    if (upstream >= 0) ::close(upstream);
  }
  void relay(int a, int b) {
    std::uint8_t buf[4096];
    while (!server_.stopping()) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      // The 20 ms limit lets the loop look at stopping() even when both sides are idle.
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Hang-up and error count as readable, so that recv reports them and the relay ends.
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        auto n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  LoopbackServer server_{[this](int client) { serve(client); }, LoopbackServer::Threads::PerConnection};
};

}  // namespace zentor::testing
