#include "core/ports.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/loopback_server.hpp"
#include "utils/log.hpp"

namespace zentor::core {
namespace {

// Listeners on 127.0.0.1 that keep ports busy while alive.
class HeldPorts {
 public:
  explicit HeldPorts(const std::vector<std::uint32_t>& ports) {
    for (auto port : ports) {
      // A port someone else holds is busy all the same.
      int fd = testing::listen_loopback(static_cast<std::uint16_t>(port), AF_INET, 8);
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  ~HeldPorts() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

std::vector<std::string> port_records(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.target == "zentor_lib::core::port_allocator") out.push_back(std::string(log::level_column(r.level)) + " " + r.message);
  }
  return out;
}

// A layout of ports relative to a base: those held busy and those that must be
// free. Tests share the machine with other programs and with each other, so a
// case runs on a random base whose free ports really probe free, and is tried
// on a few bases before a mismatch counts.
struct Layout {
  std::vector<std::uint32_t> busy;
  std::vector<std::uint32_t> free;
};

// `run` gets the base and returns the mismatch, or nullopt when the outcome is
// the expected one.
void run_on_some_base(std::uint32_t lo, std::uint32_t hi, const std::function<Layout(std::uint32_t)>& layout,
                      const std::function<std::optional<std::string>(std::uint32_t)>& run) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<std::uint32_t> pick(lo, hi);
  std::string last = "no usable base found";
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::uint32_t base = pick(rng);
    Layout l = layout(base);
    HeldPorts held(l.busy);
    bool usable = true;
    for (auto p : l.busy) usable = usable && !port_is_free(static_cast<std::uint16_t>(p));
    for (auto p : l.free) usable = usable && port_is_free(static_cast<std::uint16_t>(p));
    if (!usable) continue;
    auto mismatch = run(base);
    if (!mismatch) return;
    last = fmt::format("base {}: {}", base, *mismatch);
  }
  ADD_FAILURE() << last;
}

std::string busy_text(std::string_view label, std::uint32_t port) {
  return fmt::format(" WARN [ports] {} preferred {} is busy (unknown) \u2014 walking +10000 ladder", label, port);
}

TEST(AllocatePorts, LaddersOnLoopback) {
  using Records = std::function<std::vector<std::string>(std::uint32_t p)>;
  const Records none = [](std::uint32_t) { return std::vector<std::string>{}; };
  struct Case {
    const char* name;
    std::vector<std::uint32_t> busy;  // offsets from the preferred SOCKS port P
    std::vector<std::uint32_t> free;
    bool control_is_socks;                   // allocate_ports(P, P) instead of (P, P + C)
    std::optional<AllocatedPorts> expected;  // offsets; nullopt = the pair error
    Records records;
  };
  const std::uint32_t C = 500;
  const std::vector<Case> cases = {
      {"all free", {}, {0, 1, C}, false, AllocatedPorts{0, 1, C}, none},
      {"socks busy", {0}, {10000, 10001, C}, false, AllocatedPorts{10000, 10001, C},
       [](std::uint32_t p) { return std::vector{busy_text("socks", p)}; }},
      {"http partner busy", {1}, {0, 10000, 10001, C}, false, AllocatedPorts{10000, 10001, C},
       [](std::uint32_t p) {
         return std::vector{fmt::format(
             " WARN [ports] http port {} (socks+1) is busy \u2014 shifting the SOCKS/HTTP pair to a higher base", p + 1)};
       }},
      {"first pair rung half busy", {1, 10001}, {0, 10000, 20000, 20001, C}, false,
       AllocatedPorts{20000, 20001, C}, nullptr},
      {"no free pair", {1, 10001, 20001, 30001, 40001, 50001}, {0}, false, std::nullopt, nullptr},
      {"control busy", {C}, {0, 1, C + 10000}, false, AllocatedPorts{0, 1, C + 10000},
       [C](std::uint32_t p) { return std::vector{busy_text("clash-api", p + C)}; }},
      {"control preferred equals socks", {}, {0, 1, 10000}, true, AllocatedPorts{0, 1, 10000},
       [](std::uint32_t p) { return std::vector{busy_text("clash-api", p)}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_on_some_base(
        2000, 15000,
        [&](std::uint32_t p) {
          Layout l;
          for (auto o : c.busy) l.busy.push_back(p + o);
          for (auto o : c.free) l.free.push_back(p + o);
          return l;
        },
        [&](std::uint32_t p) -> std::optional<std::string> {
          log::Capture capture;
          auto control_pref = static_cast<std::uint16_t>(c.control_is_socks ? p : p + C);
          auto got = allocate_ports(static_cast<std::uint16_t>(p), control_pref);
          if (c.expected) {
            AllocatedPorts want{static_cast<std::uint16_t>(p + c.expected->socks),
                                static_cast<std::uint16_t>(p + c.expected->http),
                                static_cast<std::uint16_t>(p + c.expected->control)};
            if (!got) return "error " + got.error();
            if (*got != want) return fmt::format("got ({}, {}, {})", got->socks, got->http, got->control);
          } else {
            if (got) return "unexpected success";
            if (got.error() != fmt::format("could not find a free SOCKS/HTTP pair starting near {}", p)) {
              return "error " + got.error();
            }
          }
          if (c.records) {
            auto records = port_records(capture);
            if (records != c.records(p)) return fmt::format("records: {}", fmt::join(records, " | "));
          }
          return std::nullopt;
        });
  }
}

TEST(FindFreePort, WalkAndLimits) {
  struct Case {
    const char* name;
    std::uint32_t lo, hi;             // range of the preferred port
    std::vector<std::uint32_t> busy;  // offsets
    std::vector<std::uint32_t> free;
    std::optional<std::uint32_t> expected;  // offset; nullopt = the free-port error
  };
  const std::vector<Case> cases = {
      {"whole ladder busy: walk", 2000, 15000, {0, 10000, 20000, 30000, 40000, 50000}, {1}, 1u},
      {"two rungs busy", 2000, 15000, {0, 10000}, {20000}, 20000u},
      {"no rung above 55535", 55536, 65000, {0}, {1}, 1u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_on_some_base(
        c.lo, c.hi,
        [&](std::uint32_t p) {
          Layout l;
          for (auto o : c.busy) l.busy.push_back(p + o);
          for (auto o : c.free) l.free.push_back(p + o);
          return l;
        },
        [&](std::uint32_t p) -> std::optional<std::string> {
          auto got = find_free_port("socks", static_cast<std::uint16_t>(p));
          if (!got) return "error " + got.error();
          if (*got != p + *c.expected) return fmt::format("got {}", *got);
          return std::nullopt;
        });
  }
}

TEST(FindFreePort, WalkStopsAtTheTopPort) {
  std::vector<std::uint32_t> top;
  for (std::uint32_t p = 65500; p <= 65535; ++p) top.push_back(p);
  HeldPorts held(top);
  for (auto p : top) ASSERT_FALSE(port_is_free(static_cast<std::uint16_t>(p))) << p;
  log::Capture capture;
  auto got = find_free_port("socks", 65500);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "[ports] socks could not find a free port near 65500 (tried preferred, +10000..+50000, and 200 +1 steps)");
  EXPECT_EQ(port_records(capture), std::vector<std::string>{busy_text("socks", 65500)});
}

TEST(FindFreePort, TakenPortsCountAsBusy) {
  run_on_some_base(
      2000, 15000, [](std::uint32_t p) { return Layout{{}, {p, p + 10000}}; },
      [](std::uint32_t p) -> std::optional<std::string> {
        const std::uint16_t taken[] = {static_cast<std::uint16_t>(p)};
        auto got = find_free_port("clash-api", static_cast<std::uint16_t>(p), taken);
        if (!got || *got != p + 10000) return got ? fmt::format("got {}", *got) : got.error();
        return std::nullopt;
      });
}

TEST(AllocatePorts, InvalidAndEdgePreferences) {
  log::Capture capture;
  auto zero = allocate_ports(0, 9090);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "[ports] socks preferred=0 is invalid");
  auto zero_control = find_free_port("clash-api", 0);
  ASSERT_FALSE(zero_control);
  EXPECT_EQ(zero_control.error(), "[ports] clash-api preferred=0 is invalid");
  EXPECT_TRUE(port_records(capture).empty());

  if (!port_is_free(65535)) GTEST_SKIP() << "port 65535 is in use on this machine";
  auto top = allocate_ports(65535, 9090);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error(), "could not find a free SOCKS/HTTP pair starting near 65535");
  EXPECT_TRUE(port_records(capture).empty());
}

TEST(PortValues, InitialValuesAndSecret) {
  EXPECT_EQ(ACTIVE_SOCKS_PORT.load(), 1080);
  EXPECT_EQ(ACTIVE_HTTP_PORT.load(), 1081);
  EXPECT_EQ(CLASH_API_PORT.load(), 9090);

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
