/*
 * Keeps the engine's three port values and the control API's secret, and finds loopback ports by
 * opening a listener on each candidate and closing it again. The pair allocation builds on the
 * single-port search: it settles the SOCKS port, then its HTTP neighbour, and only then the
 * control port, which must avoid both. A port found free is not held, so another process can take
 * it before the engine binds it. The allocator returns its result without storing it in the
 * atomics; the secret is shared state under its own mutex.
 */
#include "core/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "utils/log.hpp"
#include "utils/net.hpp"

namespace zentor::core {

std::atomic<std::uint16_t> ACTIVE_SOCKS_PORT{kInitialSocksPort};
std::atomic<std::uint16_t> ACTIVE_HTTP_PORT{kInitialHttpPort};
std::atomic<std::uint16_t> CLASH_API_PORT{kInitialClashApiPort};

namespace {

constexpr std::string_view kTarget = "zentor_lib::core::port_allocator";
constexpr std::uint32_t kMaxPort = 65535;
constexpr std::uint32_t kLadderStep = 10000;
constexpr std::uint32_t kLadderRungs = 5;
constexpr std::uint32_t kWalkSteps = 200;
constexpr int kProbeBacklog = 128;

// Guards g_secret, where an empty string means that no secret has been chosen yet.
std::mutex g_secret_mutex;
std::string g_secret;

std::string random_hex_secret() {
  std::array<unsigned char, 16> bytes{};
  // Without a working random source there is no safe secret to hand out, and a
  // guessable one would open the control API to every local process.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  std::string out;
  out.reserve(bytes.size() * 2);
  // Two digits per byte keep the length at 32: the byte 10 becomes "0a", not "a".
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool is_taken(std::span<const std::uint16_t> taken, std::uint32_t port) {
  return std::find(taken.begin(), taken.end(), port) != taken.end();
}

}  // namespace

std::string new_clash_api_secret() {
  std::string fresh = random_hex_secret();
  std::lock_guard lock(g_secret_mutex);
  g_secret = fresh;
  return fresh;
}

std::string clash_api_secret() {
  {
    std::lock_guard lock(g_secret_mutex);
    if (!g_secret.empty()) return g_secret;
  }
  // Made outside the lock, so two first callers may each make one. The second test below keeps
  // whichever was stored first, and both callers return that same value.
  std::string fresh = random_hex_secret();
  std::lock_guard lock(g_secret_mutex);
  if (g_secret.empty()) g_secret = std::move(fresh);
  return g_secret;
}

std::string clash_api_authorization() { return "Bearer " + clash_api_secret(); }

bool port_is_free(std::uint16_t port) { return net::listen_loopback(port, kProbeBacklog).has_value(); }

std::expected<std::uint16_t, std::string> system_chosen_port() {
  auto listener = net::listen_loopback(0, kProbeBacklog);
  if (!listener) return std::unexpected(std::string(std::strerror(listener.error())));
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return ntohs(addr.sin_port);
}

std::expected<std::uint16_t, std::string> find_free_port(std::string_view label, std::uint16_t preferred,
                                                         std::span<const std::uint16_t> taken) {
  if (preferred == 0) return std::unexpected(fmt::format("[ports] {} preferred=0 is invalid", label));
  // The taken list is tested first, so a listed port is never probed. The port stays 32 bits wide
  // until it is known to fit.
  auto free = [&](std::uint32_t port) {
    return !is_taken(taken, port) && port_is_free(static_cast<std::uint16_t>(port));
  };

  if (free(preferred)) return preferred;
  log::warn(kTarget, "[ports] {} preferred {} is busy ({}) \u2014 walking +10000 ladder", label, preferred, "unknown");

  for (std::uint32_t rung = 1; rung <= kLadderRungs; ++rung) {
    // In 16 bits 60000 + 10000 would wrap to 4464; here it is 70000, which ends the ladder and
    // leaves the walk to try 60001 onwards.
    std::uint32_t port = preferred + rung * kLadderStep;
    if (port > kMaxPort) break;
    if (free(port)) return static_cast<std::uint16_t>(port);
  }
  for (std::uint32_t step = 1; step <= kWalkSteps; ++step) {
    std::uint32_t port = preferred + step;
    if (port > kMaxPort) break;
    if (free(port)) return static_cast<std::uint16_t>(port);
  }
  return std::unexpected(
      fmt::format("[ports] {} could not find a free port near {} (tried preferred, +10000..+50000, and 200 +1 steps)",
                  label, preferred));
}

std::expected<AllocatedPorts, std::string> allocate_ports(std::uint16_t socks_preferred,
                                                          std::uint16_t control_preferred) {
  auto socks = find_free_port("socks", socks_preferred);
  if (!socks) return std::unexpected(socks.error());
  auto pair_error = [&] {
    return std::unexpected(fmt::format("could not find a free SOCKS/HTTP pair starting near {}", socks_preferred));
  };

  const std::uint32_t s = *socks;
  // With SOCKS at 65535 the partner would be 65536, which narrows to 0, and binding port 0
  // succeeds on a port the system picks.
  if (s + 1 > kMaxPort) return pair_error();

  std::optional<std::uint32_t> base;
  if (port_is_free(static_cast<std::uint16_t>(s + 1))) {
    base = s;
  } else {
    log::warn(kTarget, "[ports] http port {} (socks+1) is busy \u2014 shifting the SOCKS/HTTP pair to a higher base",
              s + 1);
    for (std::uint32_t rung = 1; rung <= kLadderRungs && !base; ++rung) {
      // Rungs count from the SOCKS port found, not the preferred one: if 1080 was busy and 11080
      // was found, the next pair tried is 21080 and 21081.
      std::uint32_t b = s + rung * kLadderStep;
      if (b + 1 > kMaxPort) break;
      if (port_is_free(static_cast<std::uint16_t>(b)) && port_is_free(static_cast<std::uint16_t>(b + 1))) base = b;
    }
  }
  if (!base) return pair_error();

  AllocatedPorts out;
  out.socks = static_cast<std::uint16_t>(*base);
  out.http = static_cast<std::uint16_t>(*base + 1);
  // Nothing holds the pair open, so a probe alone would call it free. With the pair 1080 and 1081,
  // a preferred control port of 1081 moves on to 11081.
  const std::array<std::uint16_t, 2> pair{out.socks, out.http};
  auto control = find_free_port("clash-api", control_preferred, pair);
  if (!control) return std::unexpected(control.error());
  out.control = *control;
  return out;
}

}  // namespace zentor::core
