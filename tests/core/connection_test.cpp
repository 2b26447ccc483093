/*
 * Pins the JSON and event forms of a connection state, the manager that holds state, server, start
 * time and traffic, and the commands that report them. The first tests use the value type and a
 * bare manager; the last sends command names through the router and compares the reply text
 * exactly. Values written straight into services.connection turn up in those replies, so both
 * sides work on the same manager.
 */
#include "core/connection.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "commands/connection_state.hpp"
#include "commands/router.hpp"
#include "core/services.hpp"
#include "support/test_app.hpp"

namespace zentor::core {
namespace {

TEST(ConnectionState, JsonFormsAndEventWords) {
  struct Case {
    ConnectionState state;
    const char* reply;
    const char* event;
  };
  // Only the error state carries text, so it becomes an object while the others are bare strings.
  // An empty message still gives the object form, and the event word leaves the message out in
  // both error cases.
  const Case cases[] = {
      {ConnectionState::disconnected(), R"("Disconnected")", "Disconnected"},
      {ConnectionState::connecting(), R"("Connecting")", "Connecting"},
      {ConnectionState::connected(), R"("Connected")", "Connected"},
      {ConnectionState::disconnecting(), R"("Disconnecting")", "Disconnecting"},
      {ConnectionState::error("sing-box process died"), R"({"Error":"sing-box process died"})", "Error"},
      {ConnectionState::error(""), R"({"Error":""})", "Error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.state).dump(), c.reply);
    EXPECT_EQ(c.state.event_word(), c.event);
  }
  EXPECT_EQ(ConnectionState(), ConnectionState::disconnected());
}

TEST(ConnectionManager, FreshThenFieldsThenCleared) {
  ConnectionManager m;
  EXPECT_EQ(m.get_state(), ConnectionState::disconnected());
  EXPECT_FALSE(m.get_active_server());
  EXPECT_FALSE(m.get_started_at());
  EXPECT_EQ(m.get_speed(), TrafficPair{});
  EXPECT_EQ(m.get_traffic(), TrafficPair{});

  server::Server s;
  s.id = "a";
  s.name = "A";
  m.set_state(ConnectionState::connected());
  m.set_active_server(s);
  m.set_started_at("2026-01-01T00:00:00+00:00");
  EXPECT_EQ(m.get_active_server(), s);
  EXPECT_EQ(m.get_started_at(), "2026-01-01T00:00:00+00:00");
  // Clearing the server and the start time must not touch the state: it is still connected at the
  // end.
  m.set_active_server(std::nullopt);
  m.set_started_at(std::nullopt);
  EXPECT_FALSE(m.get_active_server());
  EXPECT_FALSE(m.get_started_at());
  EXPECT_EQ(m.get_state(), ConnectionState::connected());
}

TEST(ConnectionManager, SamplesAddUpAndWrap) {
  ConnectionManager m;
  m.update_traffic(100, 2000);
  m.update_traffic(50, 10);
  EXPECT_EQ(m.get_speed(), (TrafficPair{50, 10}));
  EXPECT_EQ(m.get_traffic(), (TrafficPair{150, 2010}));
  m.reset_traffic();
  EXPECT_EQ(m.get_speed(), TrafficPair{});
  EXPECT_EQ(m.get_traffic(), TrafficPair{});

  // The totals are unsigned 64-bit and wrap: the maximum plus 2 gives 1. The download side takes 1
  // and then 0, so it also ends at 1.
  m.update_traffic(std::numeric_limits<std::uint64_t>::max(), 1);
  m.update_traffic(2, 0);
  EXPECT_EQ(m.get_traffic(), (TrafficPair{1, 1}));
}

commands::Reply run_main(std::string_view name, shell::AppHandle& app, Services& services) {
  // The placeholder error stays in place if the handler never replies. The callback writes to this
  // local by reference, so the helper suits only commands that reply before dispatch returns.
  commands::Reply out = std::unexpected(std::string("no reply"));
  EXPECT_TRUE(
      commands::dispatch(name, json::Ordered::object(), app, services, [&](commands::Reply r) { out = std::move(r); }));
  return out;
}

TEST(ConnectionCommands, RepliesThroughTheRouter) {
  testing::TestApp app;
  Services services(app);
  EXPECT_EQ(run_main("get_connection_state", app, services)->dump(), R"("Disconnected")");
  EXPECT_EQ(run_main("get_traffic_stats", app, services)->dump(), R"({"upload":0,"download":0})");
  EXPECT_EQ(run_main("get_active_ports", app, services)->dump(), R"({"socks":1080,"http":1081,"clash_api":9090})");

  // Totals add up, 1024 + 1 = 1025 and 20480 + 2 = 20482, while the speed is just the last sample,
  // 1 and 2.
  services.connection.update_traffic(1024, 20480);
  services.connection.update_traffic(1, 2);
  services.connection.set_state(ConnectionState::error("sing-box process died"));
  EXPECT_EQ(run_main("get_connection_state", app, services)->dump(), R"({"Error":"sing-box process died"})");
  EXPECT_EQ(run_main("get_traffic_stats", app, services)->dump(), R"({"upload":1025,"download":20482})");
  EXPECT_EQ(to_json(traffic_stats(services.connection.get_speed())).dump(), R"({"upload":1,"download":2})");
}

}  // namespace
}  // namespace zentor::core
