/*
 * Exercises the port allocator on real loopback sockets. Most allocation tests describe a layout
 * of busy and free ports, let HeldPorts occupy the busy ones, call allocate_ports or
 * find_free_port, and compare the ports, the error text or the captured log records. The expected
 * search tries the preferred port, then rungs 10000 apart, then single steps upward, and SOCKS and
 * HTTP move as a pair of neighbouring ports. The last tests cover the shared port values, the
 * control API secret and the probe itself.
 */
#include "core/ports.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "support/loopback_server.hpp"
#include "utils/log.hpp"

namespace zentor::core {
namespace {

// Keeps the records of the allocator's own log target and puts the level column before each
// message, so one string comparison covers level and text. Records of other targets are dropped.
std::vector<std::string> port_records(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.target == "zentor_lib::core::port_allocator")
      out.push_back(std::string(log::level_column(r.level)) + " " + r.message);
  }
  return out;
}

// Each test process has a network namespace of its own, so every loopback port
// is free unless the test itself holds it: a case runs on one fixed base.
constexpr std::uint32_t kBase = 20000;

// A layout of ports relative to a base: those held busy and those that must be
// free, as offsets.
struct Layout {
  std::vector<std::uint32_t> busy;
  std::vector<std::uint32_t> free;
};

// Listeners on 127.0.0.1 that keep the layout's busy ports busy while alive.
// A port of the layout that is not as the layout says fails the test at once.
class HeldPorts {
 public:
  // Holds the busy ports first and then probes the free ones, so a layout that lists a port as
  // both fails here and not later in the allocator's result.
  HeldPorts(std::uint32_t base, const Layout& layout) {
    for (auto offset : layout.busy) {
      int fd = testing::listen_loopback(static_cast<std::uint16_t>(base + offset), AF_INET, 8);
      if (fd < 0) {
        ADD_FAILURE() << "cannot hold port " << base + offset;
      }
      // Descriptors of failed listens are left out, so the destructor closes valid ones only.
      if (fd >= 0) fds_.push_back(fd);
    }
    for (auto offset : layout.free) {
      EXPECT_TRUE(port_is_free(static_cast<std::uint16_t>(base + offset))) << "port " << base + offset << " is taken";
    }
  }
  ~HeldPorts() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

// The warning expected when a preferred port is not available, for example "socks preferred 20000
// is busy".
std::string busy_text(std::string_view label, std::uint32_t port) {
  return fmt::format(" WARN [ports] {} preferred {} is busy (unknown) \u2014 walking +10000 ladder", label, port);
}

TEST(AllocatePorts, LaddersOnLoopback) {
  using Records = std::function<std::vector<std::string>(std::uint32_t p)>;
  // Expects that nothing was logged. This differs from a null records function, which leaves the
  // log unchecked.
  const Records none = [](std::uint32_t) { return std::vector<std::string>{}; };
  struct Case {
    const char* name;
    std::vector<std::uint32_t> busy;  // offsets from the preferred SOCKS port P
    std::vector<std::uint32_t> free;
    bool control_is_socks;                   // allocate_ports(P, P) instead of (P, P + C)
    std::optional<AllocatedPorts> expected;  // offsets; nullopt = the pair error
    Records records;
  };
  // Keeps the control port away from the SOCKS/HTTP pair and its rungs: with P = 20000 it is
  // 20500, while the pair moves to 30000/30001 and then 40000/40001.
  const std::uint32_t C = 500;
  const std::vector<Case> cases = {
      {"all free", {}, {0, 1, C}, false, AllocatedPorts{0, 1, C}, none},
      {"socks busy",
       {0},
       {10000, 10001, C},
       false,
       AllocatedPorts{10000, 10001, C},
       [](std::uint32_t p) { return std::vector{busy_text("socks", p)}; }},
      {"http partner busy",
       {1},
       {0, 10000, 10001, C},
       false,
       AllocatedPorts{10000, 10001, C},
       [](std::uint32_t p) {
         // Port P itself is free here, so the warning names the HTTP port P + 1. Both ports move
         // all the same, since HTTP has to stay at SOCKS + 1.
         return std::vector{fmt::format(
             " WARN [ports] http port {} (socks+1) is busy \u2014 shifting the SOCKS/HTTP pair to a higher base",
             p + 1)};
       }},
      {"first pair rung half busy",
       {1, 10001},
       {0, 10000, 20000, 20001, C},
       false,
       AllocatedPorts{20000, 20001, C},
       nullptr},
      {"no free pair", {1, 10001, 20001, 30001, 40001, 50001}, {0}, false, std::nullopt, nullptr},
      {"control busy",
       {C},
       {0, 1, C + 10000},
       false,
       AllocatedPorts{0, 1, C + 10000},
       [C](std::uint32_t p) { return std::vector{busy_text("clash-api", p + C)}; }},
      {"control preferred equals socks",
       {},
       {0, 1, 10000},
       true,
       AllocatedPorts{0, 1, 10000},
       [](std::uint32_t p) { return std::vector{busy_text("clash-api", p)}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t p = kBase;
    HeldPorts held(p, {c.busy, c.free});
    // Opened after the ports are held, so it sees the records of the allocation and not those of
    // the setup.
    log::Capture capture;
    // With control_is_socks both preferences are 20000. Nothing listens there, yet the control
    // port has to move to 30000 because the SOCKS port has just claimed it.
    auto control_pref = static_cast<std::uint16_t>(c.control_is_socks ? p : p + C);
    auto got = allocate_ports(static_cast<std::uint16_t>(p), control_pref);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, (AllocatedPorts{static_cast<std::uint16_t>(p + c.expected->socks),
                                      static_cast<std::uint16_t>(p + c.expected->http),
                                      static_cast<std::uint16_t>(p + c.expected->control)}))
          << fmt::format("got ({}, {}, {})", got->socks, got->http, got->control);
    } else {
      ASSERT_FALSE(got) << "unexpected success";
      EXPECT_EQ(got.error(), fmt::format("could not find a free SOCKS/HTTP pair starting near {}", p));
    }
    // An empty std::function marks a case whose log is not compared.
    if (c.records) {
      EXPECT_EQ(port_records(capture), c.records(p));
    }
  }
}

TEST(FindFreePort, WalkAndLimits) {
  struct Case {
    const char* name;
    std::uint32_t base;               // the preferred port
    std::vector<std::uint32_t> busy;  // offsets
    std::vector<std::uint32_t> free;
    std::optional<std::uint32_t> expected;  // offset; nullopt = the free-port error
  };
  // The first case starts at 10000 so that its top rung, 60000, is still a valid port; with all
  // six held, the search falls back to 10001. In the last case 60000 + 10000 is past 65535, so the
  // search goes straight to 60001.
  const std::vector<Case> cases = {
      {"whole ladder busy: walk", kBase - 10000, {0, 10000, 20000, 30000, 40000, 50000}, {1}, 1u},
      {"two rungs busy", kBase, {0, 10000}, {20000}, 20000u},
      {"no rung above 55535", 60000, {0}, {1}, 1u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldPorts held(c.base, {c.busy, c.free});
    auto got = find_free_port("socks", static_cast<std::uint16_t>(c.base));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.base + *c.expected);
  }
}

TEST(FindFreePort, WalkStopsAtTheTopPort) {
  // Holds 65500 to 65535, which is 36 ports. The walk can then take 35 steps before the port range
  // ends, far fewer than the 200 named in the error text.
  std::vector<std::uint32_t> top;
  for (std::uint32_t p = 65500; p <= 65535; ++p) top.push_back(p);
  // The base is 0, so the offsets are the port numbers themselves.
  HeldPorts held(0, {top, {}});
  for (auto p : top) ASSERT_FALSE(port_is_free(static_cast<std::uint16_t>(p))) << p;
  log::Capture capture;
  auto got = find_free_port("socks", 65500);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "[ports] socks could not find a free port near 65500 (tried preferred, +10000..+50000, and 200 +1 steps)");
  EXPECT_EQ(port_records(capture), std::vector<std::string>{busy_text("socks", 65500)});
}

TEST(FindFreePort, TakenPortsCountAsBusy) {
  HeldPorts held(kBase, {{}, {0, 10000}});
  // Nothing listens on this port; being in the taken list is enough to send the search to the next
  // rung, 30000.
  const std::uint16_t taken[] = {static_cast<std::uint16_t>(kBase)};
  auto got = find_free_port("clash-api", static_cast<std::uint16_t>(kBase), taken);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, kBase + 10000);
}

TEST(AllocatePorts, InvalidAndEdgePreferences) {
  log::Capture capture;
  auto zero = allocate_ports(0, 9090);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "[ports] socks preferred=0 is invalid");
  auto zero_control = find_free_port("clash-api", 0);
  ASSERT_FALSE(zero_control);
  EXPECT_EQ(zero_control.error(), "[ports] clash-api preferred=0 is invalid");
  // A preferred port of 0 is refused before any search, so no busy warning is logged.
  EXPECT_TRUE(port_records(capture).empty());

  if (!port_is_free(65535)) GTEST_SKIP() << "port 65535 is in use on this machine";
  // 65535 is free, but its HTTP partner would be 65536, which is no port, and the rungs above are
  // out of range too. The result is the pair error, with no warning.
  auto top = allocate_ports(65535, 9090);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error(), "could not find a free SOCKS/HTTP pair starting near 65535");
  EXPECT_TRUE(port_records(capture).empty());
}

TEST(PortValues, InitialValuesAndSecret) {
  EXPECT_EQ(ACTIVE_SOCKS_PORT.load(), 1080);
  EXPECT_EQ(ACTIVE_HTTP_PORT.load(), 1081);
  EXPECT_EQ(CLASH_API_PORT.load(), 9090);

  // The secret is 32 lowercase hex digits and stays the same between calls until
  // new_clash_api_secret replaces it. The authorization header follows the current one.
  auto first = clash_api_secret();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(clash_api_secret(), first);
  auto second = new_clash_api_secret();
  EXPECT_NE(second, first);
  EXPECT_EQ(clash_api_secret(), second);
  EXPECT_EQ(clash_api_authorization(), "Bearer " + second);
}

TEST(PortProbe, ListenerMakesPortBusyAndProbeReservesNothing) {
  // Port 0 lets the kernel choose, so port_of has to read the real number back.
  int fd = testing::listen_loopback(0, AF_INET, 1);
  ASSERT_GE(fd, 0);
  auto port = testing::port_of(fd);
  EXPECT_FALSE(port_is_free(port));
  ::close(fd);
  EXPECT_TRUE(port_is_free(port));
  EXPECT_TRUE(port_is_free(port));  // the probe itself left nothing behind
}

}  // namespace
}  // namespace zentor::core
