// The traffic poller: once a second, while the connection is Connected, one
// sample from the engine's control API ("/traffic") is added to the counters of
// the connection manager and sent to the front end as "traffic-stats". Ten
// failed polls in a row end the connection in Error ("sing-box process died").
//
// There is at most one poller at a time: each start takes a new generation,
// and a poller whose generation is no longer the newest ends before it updates
// the counters or emits again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace zentor::core::traffic {

// One sample as the engine sends it: bytes per second up and down.
struct TrafficResponse {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  bool operator==(const TrafficResponse&) const = default;
};

inline constexpr std::chrono::seconds kPollInterval{1};
inline constexpr std::chrono::seconds kPollTimeout{5};
inline constexpr std::uint32_t kMaxFailures = 10;

// The first line of a first chunk (decoded lossily, a carriage return before
// the line feed removed), parsed as {"up":N,"down":N}: both keys required,
// unsigned 64-bit integers, no key twice, other keys ignored.
std::expected<TrafficResponse, std::string> parse_first_chunk(std::string_view chunk);

// One poll of "http://127.0.0.1:{port}/traffic": direct connection (no proxy),
// a whole-request time-out of kPollTimeout, the secret as a Bearer token when
// not empty. Reads only the first chunk of the streamed body, then closes.
// Any transport error, a status outside 2xx, an empty body or a bad line fails.
std::expected<TrafficResponse, std::string> poll_traffic(std::uint16_t port, std::string_view secret);

// What one tick found in the connection state.
enum class TickState {
  Stop,  // Disconnected, Error, or the state cannot be read: the poller ends
  Skip,  // Connecting or Disconnecting: a switch, reload or disconnect is under way
  Poll,  // Connected
};

// The poller's view of the connection; the connection flows build it over the
// connection manager and the shell, tests over fakes.
struct PollerHooks {
  std::function<TickState()> state;
  std::function<std::expected<TrafficResponse, std::string>()> poll;
  // A good sample: add it to the counters and send "traffic-stats".
  std::function<void(const TrafficResponse&)> sample;
  // The tenth failure in a row: declare the connection lost.
  std::function<void()> give_up;
};

// Takes the next generation; every older poller ends at its next check.
// Connect calls this as soon as it begins, so a poller of an earlier connection
// never counts traffic into the new one.
std::uint64_t supersede_pollers();
bool is_current_poller(std::uint64_t generation);

// Runs the poller loop on the calling thread until it ends. Ticks sleep through
// zentor::clock() on a fixed one-second schedule, the first at once; a tick that
// fell due during a slow poll is taken as soon as that poll ends. A poller whose
// generation is no longer current ends before it calls `sample` or `give_up`.
// On giving up it logs the ERROR record first.
void run_poller(std::uint64_t generation, const PollerHooks& hooks);

}  // namespace zentor::core::traffic
