/*
 * Checks traffic sampling at two levels: parse_first_chunk on raw strings, then poll_traffic over
 * HTTP against a local server that sends a fixed reply. A good poll yields the up and down counts
 * from the first line of the stream, and a bad status, body or connection yields an error.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/canned_http.hpp"
#include "core/traffic.hpp"

namespace zentor::core::traffic {
namespace {

TEST(TrafficChunk, FirstLineOnly) {
  struct Case {
    std::string chunk;
    std::optional<TrafficResponse> sample;
  };
  // CRLF also ends the first line, and a line without a newline still parses. 2^64 - 1 is accepted
  // but 2^64 is not. Repeated keys, a leading blank line and a byte that is not valid UTF-8 are
  // rejected.
  const Case cases[] = {
      {"{\"up\":10,\"down\":20}\n", TrafficResponse{10, 20}},
      {"{\"up\":10,\"down\":20}\r\n{\"up\":1,\"down\":2}\n", TrafficResponse{10, 20}},
      {"{\"down\":20,\"up\":18446744073709551615,\"extra\":[1]}", TrafficResponse{18446744073709551615ull, 20}},
      {"{\"down\":20}\n", std::nullopt},
      {"{\"up\":1,\"up\":2,\"down\":3}\n", std::nullopt},
      {"{\"up\":-1,\"down\":3}\n", std::nullopt},
      {"{\"up\":1.5,\"down\":3}\n", std::nullopt},
      {"{\"up\":18446744073709551616,\"down\":3}\n", std::nullopt},
      {"\n{\"up\":1,\"down\":2}\n", std::nullopt},
      {"{\"up\":1,\"down\":2\xFF}\n", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_first_chunk(c.chunk);
    if (c.sample) {
      ASSERT_TRUE(r) << c.chunk << ": " << r.error();
      EXPECT_EQ(*r, *c.sample);
    } else {
      EXPECT_FALSE(r) << c.chunk;
    }
  }
}

// Chunk sizes are hexadecimal: a 25-byte body is announced as 19. No zero-size chunk follows, so
// the reply looks like a stream still in progress.
std::string http_reply(std::string status, std::string body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
         (body.empty() ? "" : fmt::format("{:x}\r\n{}\r\n", body.size(), body));
}

TEST(TrafficPoll, ReadsTheFirstChunkOfTheStreamWithTheSecret) {
  testing::CannedHttpServer server(http_reply("200 OK", "{\"up\":5120,\"down\":81920}\n"));
  auto r = poll_traffic(server.port(), "s3cr3t");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (TrafficResponse{5120, 81920}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /traffic HTTP/1.1\r\n"));
  EXPECT_NE(requests[0].find("Authorization: Bearer s3cr3t\r\n"), std::string::npos);
}

TEST(TrafficPoll, FailedPolls) {
  {
    // The body would parse, so the 404 status alone has to fail the poll.
    testing::CannedHttpServer server(http_reply("404 Not Found", "{\"up\":1,\"down\":2}\n"));
    EXPECT_FALSE(poll_traffic(server.port(), ""));
  }
  {
    testing::CannedHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(poll_traffic(server.port(), ""));
  }
  {
    testing::CannedHttpServer server(http_reply("200 OK", "{\"down\":20}\n"));
    EXPECT_FALSE(poll_traffic(server.port(), ""));
  }
  // Kept outside the block so the last poll runs after the server that held the port is destroyed.
  std::uint16_t closed_port = 0;
  {
    testing::CannedHttpServer server("");
    closed_port = server.port();
  }
  EXPECT_FALSE(poll_traffic(closed_port, ""));
}

}  // namespace
}  // namespace zentor::core::traffic
