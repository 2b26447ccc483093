// Local ports of the engine: the process-wide port values, the control-API
// secret, and the allocator that picks free loopback ports before a connect.
//
// Log target of the allocator: "zentor_lib::core::port_allocator".
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zentor::core {

inline constexpr std::uint16_t kInitialSocksPort = 1080;
inline constexpr std::uint16_t kInitialHttpPort = 1081;
inline constexpr std::uint16_t kInitialClashApiPort = 9090;

// The ports of the last successful allocation (connect writes all three right
// after it); the initial values until then, and kept after a disconnect. Each
// read and write is one whole-value access without a lock, so a reader during a
// connect may see a mix of old and new values.
extern std::atomic<std::uint16_t> ACTIVE_SOCKS_PORT;
extern std::atomic<std::uint16_t> ACTIVE_HTTP_PORT;
extern std::atomic<std::uint16_t> CLASH_API_PORT;

// The control API's bearer secret, kept beside CLASH_API_PORT: the engine
// document carries it and every control-API request sends
// "Authorization: Bearer <secret>". It is never logged or reported.
//
// new_clash_api_secret chooses a fresh one (128 bits from the system's random
// source, 32 lower-case hexadecimal characters), keeps it and returns it;
// connect calls it once per connection. clash_api_secret returns the one kept,
// choosing one first if none was chosen yet in this process. Thread-safe.
std::string new_clash_api_secret();
std::string clash_api_secret();
// The header line value: "Bearer " followed by clash_api_secret().
std::string clash_api_authorization();

// True when a TCP listening socket can be opened on 127.0.0.1:port right now
// (IPv4 stream socket with address reuse, bound and listening with a backlog of
// 128, closed again at once). Any failure counts as busy. Reserves nothing.
bool port_is_free(std::uint16_t port);

// The first free port of: the preferred one; preferred + 10000 ... + 50000 while
// at most 65535; preferred + 1 ... + 200 while at most 65535. Ports listed in
// `taken` count as busy without a probe. A busy preferred port logs one WARN
// record. Errors: "[ports] {label} preferred=0 is invalid" (nothing probed),
// "[ports] {label} could not find a free port near {preferred} (tried
// preferred, +10000..+50000, and 200 +1 steps)".
std::expected<std::uint16_t, std::string> find_free_port(std::string_view label, std::uint16_t preferred,
                                                         std::span<const std::uint16_t> taken = {});

// A port that the system picks among the free ones on 127.0.0.1 (bind to port
// 0), released again at once; programs asking at the same moment get different
// ports. Fails with the system's error text.
std::expected<std::uint16_t, std::string> system_chosen_port();

struct AllocatedPorts {
  std::uint16_t socks = 0;
  std::uint16_t http = 0;     // always socks + 1
  std::uint16_t control = 0;  // never socks or http

  bool operator==(const AllocatedPorts&) const = default;
};

// SOCKS from socks_preferred (label "socks"), its HTTP partner at SOCKS + 1
// (a busy partner shifts the pair to SOCKS + 10000 ... + 50000, with one WARN
// record), then the control port from control_preferred (label "clash-api")
// with the pair counted as taken. Fails as a whole with find_free_port's texts
// or "could not find a free SOCKS/HTTP pair starting near {socks_preferred}".
// Holds no port open afterwards; does not touch the process-wide values.
std::expected<AllocatedPorts, std::string> allocate_ports(std::uint16_t socks_preferred,
                                                          std::uint16_t control_preferred);

}  // namespace zentor::core
