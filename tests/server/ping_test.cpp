/*
 * Exercises a TCP latency probe at two levels: tables of inputs for its pure functions, and whole
 * probes over loopback sockets. The tables cover building, parsing and matching DNS messages,
 * choosing an interface, and timing arithmetic. The end-to-end tests set fields on a fake network,
 * build it, run the probe, then read back which queries, lookups and binds took place. Failures
 * are compared as exact strings, so rewording an error breaks tests here. A "setup: " prefix on a
 * helper's error marks a failure after which tcp_ping takes the plain path instead of giving up.
 */
#include "server/ping.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "net_fixtures.hpp"

namespace zentor::server::ping {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Datagram;
using testing::dns_answer;
using testing::dns_record;

std::string address_of(const std::expected<Endpoint, std::string>& e) {
  if (!e) return "error: " + e.error();
  auto text = e->to_string();
  return text.substr(0, text.rfind(':'));
}

TEST(DnsQuery, WireFormat) {
  // Twelve header bytes: the id, flags 0x0100 (recursion desired), one question, and three zero
  // counts. Then each label behind its length byte, the zero byte of the root, and type A, class
  // IN.
  const Bytes expected = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 3,    'w',  'w',  'w',  7,    'e',  'x',  'a',  'm',  'p',
                          'l',  'e',  3,    'c',  'o',  'm',  0,    0x00, 0x01, 0x00, 0x01};
  EXPECT_EQ(build_dns_a_query("www.example.com", 0x1234), expected);
  // A trailing dot only names the root, which the closing zero byte already stands for, so the
  // bytes must not change.
  EXPECT_EQ(build_dns_a_query("www.example.com.", 0x1234), expected);
  // Own queries carry random ids: eight in a row are never all the same.
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 8; ++i) {
    const auto own = build_dns_a_query("a.b");
    // The id is sent high byte first, so it is put together from bytes 0 and 1 in that order.
    ids.insert(static_cast<std::uint16_t>(own[0] << 8 | own[1]));
  }
  EXPECT_GT(ids.size(), 1u);

  // One trailing dot is allowed, but an empty label elsewhere is not. A label may have 63 bytes at
  // most, because the top two bits of a length byte are taken by compression pointers.
  const std::pair<std::string, bool> names[] = {
      {"example.com", true},
      {"example.com.", true},
      {"a..b", false},
      {".a", false},
      {"", false},
      {"a.b..", false},
      {std::string(63, 'x') + ".com", true},
      {std::string(64, 'x') + ".com", false},
  };
  for (const auto& [name, valid] : names) EXPECT_EQ(is_valid_dns_name(name), valid) << name;
}

TEST(DnsResponse, ParsesCraftedAndHostileAnswers) {
  // Flags 0x8180 mean a response with rcode 0. The low four bits of byte 3 hold the rcode and
  // bytes 6 and 7 the answer count; the cases below change just these.
  const Bytes header = {0xAB, 0xCD, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  const Bytes question = {1, 'a', 2, 'b', 'c', 0, 0x00, 0x01, 0x00, 0x01};
  // Puts the question and then the given records behind a header. It leaves the answer count
  // alone, so a case can promise more or fewer records than it carries.
  auto with = [&](Bytes h, std::initializer_list<Bytes> parts) {
    Bytes out = std::move(h);
    out.insert(out.end(), question.begin(), question.end());
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Writes the count high byte first: 0xFFFF fills both bytes, 2 gives 0x00 0x02.
  auto ancount = [&](std::uint16_t n) {
    Bytes h = header;
    h[6] = n >> 8;
    h[7] = n & 0xFF;
    return h;
  };
  const Bytes a_record = dns_record(1, {93, 184, 216, 34});
  const Bytes cname = dns_record(5, {3, 'w', 'w', 'w', 0xC0, 0x0C});
  // Written out by hand because its owner name is spelled in full as x.y rather than as a two-byte
  // pointer. After the name come type, class, a TTL of 1, a data length of 4 and the address.
  Bytes a_long_name = {1, 'x', 1, 'y', 0, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x04, 10, 0, 0, 7};
  Bytes rcode3 = with(header, {});
  rcode3[3] = 0x83;
  // A bare header that announces an answer. It passes the length check, so the parser must notice
  // by itself that nothing follows.
  Bytes twelve = ancount(1);
  Bytes loop_pointer = {0xC0, 0x0C};  // a name pointing at itself; pointers are never followed
  Bytes truncated_a = dns_record(1, {1, 2, 3, 4});
  truncated_a.resize(truncated_a.size() - 1);
  // Claims 65535 bytes of data and has two. The case below puts a good A record after it, which
  // must not be found, since skipping the claimed length leaves the buffer.
  Bytes huge_rdlength = {0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2};
  Bytes runaway_label = {0x3F, 'a'};  // a label running past the end

  struct Case {
    std::string name;
    Bytes bytes;
    std::string result;
  };
  // The expected errors also fix the order of checks: length first, then rcode, then answer count,
  // then the walk over the records. A record counts only with type A and exactly four bytes of
  // data, and whatever breaks the walk ends in "No A record found".
  const Case cases[] = {
      {"A record", with(header, {a_record}), "93.184.216.34"},
      {"CNAME then A", with(ancount(2), {cname, a_record}), "93.184.216.34"},
      {"uncompressed name", with(header, {a_long_name}), "10.0.0.7"},
      {"eleven bytes", Bytes(header.begin(), header.begin() + 11), "error: DNS response too short"},
      {"empty", {}, "error: DNS response too short"},
      {"twelve bytes, one answer", twelve, "error: No A record found"},
      {"rcode 3", rcode3, "error: DNS rcode=3"},
      {"rcode before count",
       [&] {
         // Both faults at once, zero answers and rcode 2; the rcode is the one that must be
         // reported.
         auto b = with(ancount(0), {});
         b[3] = 0x82;
         return b;
       }(),
       "error: DNS rcode=2"},
      {"no answers", with(ancount(0), {a_record}), "error: No DNS answers"},
      {"AAAA only", with(header, {dns_record(28, Bytes(16, 1))}), "error: No A record found"},
      {"A with 16 bytes", with(header, {dns_record(1, Bytes(16, 1))}), "error: No A record found"},
      {"self pointer", with(ancount(3), {loop_pointer}), "error: No A record found"},
      {"truncated A data", with(header, {truncated_a}), "error: No A record found"},
      {"rdlength past end", with(ancount(2), {huge_rdlength, a_record}), "error: No A record found"},
      {"runaway answer label", with(ancount(0xFFFF), {runaway_label}), "error: No A record found"},
      {"runaway question", {0, 0, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 0x3F, 'q'}, "error: No A record found"},
      {"many answers, little data", with(ancount(0xFFFF), {cname}), "error: No A record found"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_of(parse_dns_a_response(c.bytes)), c.result) << c.name;

  // Random bytes behind a valid header: any result, but never a read outside
  // the buffer (the sanitizer build checks every access).
  std::mt19937 rng(7);
  // Sizes run from 12 to 91 bytes, so the length check passes each time. The fixed seed repeats
  // the same inputs on every run, which lets a failure be reproduced.
  for (int i = 0; i < 20000; ++i) {
    Bytes b(12 + rng() % 80);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Clearing the rcode and forcing a nonzero answer count gets each buffer past the early
    // returns; otherwise most inputs would stop before the record walk that is being tested.
    b[3] &= 0xF0;
    if (b[6] == 0 && b[7] == 0) b[7] = 1;
    auto copy = std::make_unique<std::uint8_t[]>(b.size());  // exact-size heap block
    std::copy(b.begin(), b.end(), copy.get());
    (void)parse_dns_a_response(std::span<const std::uint8_t>(copy.get(), b.size()));
  }
}

TEST(DnsQuery, AnAnswerMustMatchTheQuery) {
  const Bytes query = build_dns_a_query("Server.Example", 0x4242);
  const auto a = dns_record(1, {10, 0, 0, 1});
  // Builds the genuine answer afresh and alters one byte, so a refused case can be blamed on that
  // byte alone.
  auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes r = dns_answer(query, 0, {a});
    r[at] = value;
    return r;
  };
  // The question ends with two bytes of type and two of class. This query has 32 bytes, so the
  // offsets are 29 and 31, and they hold in the answer too because it repeats the question right
  // after its header.
  const std::size_t type_at = query.size() - 3;  // low byte of QTYPE
  const std::size_t class_at = query.size() - 1;
  struct Case {
    std::string name;
    Bytes answer;
    bool counts;
  };
  // An answer counts when id, name, type, class and the single question agree, with letter case in
  // the name ignored. An rcode of 3 still counts: it is a real reply, only a negative one.
  const Case cases[] = {
      {"the answer", dns_answer(query, 0, {a}), true},
      {"negative answer", dns_answer(query, 3, {}), true},
      {"name in other case", dns_answer(build_dns_a_query("server.EXAMPLE", 0x4242), 0, {a}), true},
      {"other id", changed(1, 0x43), false},
      {"other name", dns_answer(build_dns_a_query("server.exampla", 0x4242), 0, {a}), false},
      {"name one label longer", dns_answer(build_dns_a_query("x.server.example", 0x4242), 0, {a}), false},
      {"other type", changed(type_at, 28), false},
      {"other class", changed(class_at, 3), false},
      {"two questions", changed(5, 2), false},
      {"header only", Bytes(query.begin(), query.begin() + 12), false},
      {"cut in the question", Bytes(query.begin(), query.end() - 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(answers_query(c.answer, query), c.counts) << c.name;
}

TEST(Interface, ChoosesPhysicalInterface) {
  // A usable IPv4 interface. Each of the three entries below differs from it in a single flag,
  // which shows that flag alone is enough to rule an interface out.
  auto up = [](std::string name) { return InterfaceAddress{std::move(name), true, true, true, false}; };
  InterfaceAddress ipv6_only{"en1", false, true, true, false};
  InterfaceAddress not_running{"en2", true, true, false, false};
  InterfaceAddress loopback{"lo0", true, true, true, true};
  struct Case {
    std::string name;
    std::vector<InterfaceAddress> walk;
    std::string result;
  };
  // An "en" name wins wherever it stands in the walk; otherwise the first entry left over is
  // taken, so bridge0 beats a later eth0. Tunnel and virtual names are matched at the start only,
  // which is why eth0-br-x passes. Entries are judged one by one: en1 is refused for its IPv6
  // entry and chosen for its IPv4 one.
  const Case cases[] = {
      {"en wins over earlier", {loopback, up("utun3"), up("bridge0"), up("en0")}, "en0"},
      {"first non-tunnel", {up("utun3"), up("bridge0"), up("eth0")}, "bridge0"},
      {"tunnels only",
       {loopback, up("utun3"), up("tun0"), up("tap1"), up("wg0"), up("ipsec0"), up("ppp0")},
       "No physical interface found"},
      {"down or v6 only", {ipv6_only, not_running}, "No physical interface found"},
      {"v6 entry then v4 entry", {ipv6_only, up("en1")}, "en1"},
      {"empty", {}, "No physical interface found"},
      {"virtual interfaces passed over",
       {up("docker0"), up("br-3f2a"), up("veth12ab"), up("virbr0"), up("vboxnet0"), up("vmnet8"), up("lxcbr0"),
        up("cni0"), up("flannel.1"), up("zt5u4"), up("tailscale0"), up("wlp2s0")},
       "wlp2s0"},
      {"only virtual interfaces",
       {loopback, up("docker0"), up("br-3f2a"), up("veth12ab"), up("virbr0"), up("vboxnet0"), up("vmnet8"),
        up("lxcbr0"), up("cni0"), up("flannel.1"), up("zt5u4"), up("tailscale0")},
       "No physical interface found"},
      {"a name merely containing a prefix", {up("docker0"), up("eth0-br-x")}, "eth0-br-x"},
  };
  for (const auto& c : cases) {
    auto r = choose_interface(c.walk);
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.name;
  }
  // The machine's own list: some answer, never a tunnel or loopback.
  if (auto own = default_interface()) {
    // A host without a suitable interface gives an error and skips this check, so the test does
    // not depend on the machine it runs on.
    EXPECT_NE(*own, "lo");
  }
}

TEST(Interface, BindRefusesBadNames) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The explicit length 4 keeps the zero byte and the x inside the string. Read as a C string it
  // would be "lo", a real interface, so the name has to be judged by its full length.
  EXPECT_FALSE(bind_socket_to_iface(fd, std::string("lo\0x", 4), true));
  EXPECT_FALSE(bind_socket_to_iface(fd, "no-such-if0", true));
  ::close(fd);
}

TEST(Timing, PerTryTimeoutAndRounding) {
  // The pairs fit a quarter of the total, held between 200 and 750 ms: 1000 / 4 = 250, 5000 / 4 =
  // 1250 is cut to 750, and 100 / 4 = 25 is raised to 200.
  const std::pair<std::uint64_t, long> tries[] = {{5000, 750}, {1000, 250}, {100, 200}, {10000, 750}, {0, 200}};
  for (auto [in, out] : tries) EXPECT_EQ(per_try_timeout(in).count(), out) << in;
  using us = std::chrono::microseconds;
  // Rounds to the nearest millisecond with halves going up, 1499 to 1 and 1500 to 2, but never
  // below 1, so a successful probe cannot show a latency of zero.
  const std::pair<long, std::uint64_t> rounding[] = {{0, 1}, {300, 1}, {1499, 1}, {1500, 2}, {2499, 2}, {350700, 351}};
  for (auto [in, out] : rounding) EXPECT_EQ(latency_ms(us(in)), out) << in;
}

// A test first sets fields of net_ and then calls install(); after a later change it calls
// install() again before probing. The record of lookups stays with net_ across rebuilds, so
// expected lists add up over a whole test.
class PingTest : public ::testing::Test {
 protected:
  testing::LoopbackNetwork net_;
  std::shared_ptr<const Network> installed_;
  void install() { installed_ = net_.build(); }
};

Bytes a_for(std::initializer_list<std::uint8_t> ip) { return dns_record(1, Bytes(ip)); }

TEST_F(PingTest, ResolvesThroughOwnQueryAndConnectsOnTheInterface) {
  testing::TcpListener target;
  testing::DnsResponder dns([](const Bytes& q) {
    Bytes wrong_id = dns_answer(q, 0, {a_for({10, 9, 9, 9})});
    wrong_id[1] ^= 0xFF;
    // Forged answers with the right id for another name: never taken.
    Bytes query_for_other(q);
    // Byte 12 is the length of the first label and byte 13 its first letter, so "server" becomes
    // "rerver" while the id stays right.
    query_for_other[13] ^= 0x01;
    Bytes other_name = dns_answer(query_for_other, 0, {a_for({10, 7, 7, 7})});
    Bytes other_type = dns_answer(q, 0, {a_for({10, 6, 6, 6})});
    // Only the type in the repeated question changes to AAAA; the record behind it is still an A
    // record, so the question has to be compared as well.
    other_type[q.size() - 3] = 28;
    return std::vector<Datagram>{{dns_answer(q, 0, {a_for({10, 8, 8, 8})}), true},  // another port
                                 {wrong_id, false},
                                 {other_name, false},
                                 {other_type, false},
                                 {dns_answer(q, 0, {a_for({127, 0, 0, 1})}), false}};
  });
  net_.resolvers = {dns.endpoint()};
  install();
  auto latency = tcp_ping("server.test", target.port(), 1000, installed_.get());
  ASSERT_TRUE(latency) << latency.error();
  // A loopback connect often takes less than a millisecond; the floor in latency_ms makes that 1.
  EXPECT_GE(*latency, 1u);
  // One query in total means the bad replies were dropped while waiting went on, without asking
  // again.
  EXPECT_EQ(dns.queries(), 1);
  EXPECT_TRUE(net_.lookups().empty());
  const std::vector<std::pair<std::string, bool>> binds = {{"lo", true}, {"lo", true}};  // DNS socket, TCP socket
  EXPECT_EQ(net_.binds(), binds);
}

TEST_F(PingTest, LiteralsMakeNoQuery) {
  // Stays silent and is there only to count queries, which must remain at zero.
  testing::DnsResponder dns([](const Bytes&) { return std::vector<Datagram>{}; });
  net_.resolvers = {dns.endpoint()};
  install();
  testing::TcpListener v4;
  ASSERT_TRUE(tcp_ping("127.0.0.1", v4.port(), 1000, installed_.get()));
  testing::TcpListener v6(AF_INET6);
  // The host may have no IPv6, so these probes and the matching bind check below are left out when
  // the listener could not be opened.
  if (v6.ok()) {
    ASSERT_TRUE(tcp_ping("[::1]", v6.port(), 1000, installed_.get()));
    ASSERT_TRUE(tcp_ping("::1", v6.port(), 1000, installed_.get()));
  }
  EXPECT_EQ(dns.queries(), 0);
  auto binds = net_.binds();
  ASSERT_FALSE(binds.empty());
  EXPECT_TRUE(binds[0].second);
  if (v6.ok()) {
    EXPECT_FALSE(binds.back().second);  // IPv6 socket bound as such
  }
}

TEST_F(PingTest, NoResolverAnswersFallsBackToSystemResolver) {
  testing::TcpListener target;
  testing::DnsResponder first([](const Bytes&) { return std::vector<Datagram>{}; });
  testing::DnsResponder second([](const Bytes&) { return std::vector<Datagram>{}; });
  net_.resolvers = {first.endpoint(), second.endpoint()};
  install();
  // Complete silence is reported as a setup failure, which is what lets the tcp_ping below turn to
  // the system resolver.
  EXPECT_EQ(resolve_dns_direct("server.test", "lo", 100, *installed_).error(), "setup: DNS query timed out");
  // Two queries for each resolver. The counts are read before tcp_ping runs, since it may query
  // the same resolvers again.
  EXPECT_EQ(first.queries(), 2);
  EXPECT_EQ(second.queries(), 2);
  ASSERT_TRUE(tcp_ping("server.test", target.port(), 100, installed_.get()));
  EXPECT_EQ(net_.lookups(), std::vector<std::string>{"server.test"});
}

TEST_F(PingTest, AnAnswerEndsTheProbeWithItsError) {
  testing::DnsResponder nx([](const Bytes& q) { return std::vector<Datagram>{{dns_answer(q, 3, {}), false}}; });
  testing::DnsResponder silent([](const Bytes&) { return std::vector<Datagram>{}; });
  net_.resolvers = {nx.endpoint(), silent.endpoint()};
  install();
  // The last error wins: the silent second resolver times out after the NXDOMAIN.
  EXPECT_EQ(tcp_ping("gone.test", 9, 100, installed_.get()).error(), "DNS query timed out");
  // The negative reply did not stop the second round: this resolver was asked again.
  EXPECT_EQ(nx.queries(), 2);
  // With the order swapped the negative reply comes last, so its error is now the one reported.
  net_.resolvers = {silent.endpoint(), nx.endpoint()};
  install();
  EXPECT_EQ(tcp_ping("gone.test", 9, 100, installed_.get()).error(), "DNS rcode=3");
  // One resolver did answer in both runs, so the system resolver must not be asked, even where the
  // final error was a timeout.
  EXPECT_TRUE(net_.lookups().empty());
}

TEST_F(PingTest, SetupFailuresTakeThePlainPath) {
  testing::TcpListener target;
  testing::DnsResponder dns([](const Bytes& q) {
    return std::vector<Datagram>{{dns_answer(q, 0, {a_for({127, 0, 0, 1})}), false}};
  });
  net_.resolvers = {dns.endpoint()};
  net_.bind_ok = false;  // as without CAP_NET_RAW
  install();
  // The helpers are called directly to show the error that tcp_ping hides when it carries on
  // without the interface.
  EXPECT_EQ(resolve_dns_direct("h.test", "lo", 1000, *installed_).error(),
            "setup: bind DNS socket to interface failed");
  EXPECT_EQ(tcp_connect(*Endpoint::parse("127.0.0.1", 0), target.port(), "lo", 1000, *installed_).error(),
            "setup: bind-to-interface failed");
  ASSERT_TRUE(tcp_ping("h.test", target.port(), 1000, installed_.get()));
  ASSERT_TRUE(tcp_ping("127.0.0.1", target.port(), 1000, installed_.get()));
  // The bind fails before anything is sent, so the working responder sees no query.
  EXPECT_EQ(dns.queries(), 0);

  net_.bind_ok = true;
  net_.has_interface = false;
  install();
  ASSERT_TRUE(tcp_ping("other.test", target.port(), 1000, installed_.get()));
  EXPECT_EQ(net_.lookups(), (std::vector<std::string>{"h.test", "other.test"}));
  // A name that cannot be a query goes to the system resolver as well.
  net_.has_interface = true;
  install();
  ASSERT_TRUE(tcp_ping("bad..name", target.port(), 1000, installed_.get()));
  EXPECT_EQ(net_.lookups().back(), "bad..name");
}

TEST_F(PingTest, ConnectFailures) {
  testing::TcpListener closed;
  // The port has to be read while the listener is open; closing it then leaves a port where
  // connects are refused.
  const auto port = closed.port();
  closed.close();
  install();
  // Refused: at once and with no fall-back, on either path.
  EXPECT_EQ(tcp_ping("127.0.0.1", port, 1000, installed_.get()).error(), "Connection failed: Connection refused");
  net_.has_interface = false;
  install();
  EXPECT_EQ(tcp_ping("refused.test", port, 1000, installed_.get()).error(), "Connection failed: Connection refused");
  EXPECT_EQ(net_.lookups(), std::vector<std::string>{"refused.test"});

  // Here the handshake gets no reply, unlike the refusal above, so the probe must end by its own
  // 150 ms limit.
  testing::FullListener full;
  EXPECT_EQ(tcp_ping("127.0.0.1", full.port(), 150, installed_.get()).error(), "Connection timed out");

  // has_interface is still false, so names go straight to the system resolver and its two ways of
  // failing can be tested alone.
  net_.lookup_error = "Name or service not known";
  install();
  EXPECT_EQ(tcp_ping("x.test", 80, 1000, installed_.get()).error(),
            "DNS resolution failed for x.test: Name or service not known");
  // The error is cleared first, so that the empty address list is the only thing wrong in the last
  // case.
  net_.lookup_error.reset();
  net_.lookup_empty = true;
  install();
  EXPECT_EQ(tcp_ping("x.test", 80, 1000, installed_.get()).error(), "No addresses found for x.test");
}

TEST(ResolveSystem, SocketAddressesNeedNoLookup) {
  testing::LoopbackNetwork net;
  // Turns any lookup into a visible failure, so the first two results prove that none was made.
  net.lookup_error = "must not be asked";
  const auto installed = net.build();
  EXPECT_EQ(resolve_system("10.1.2.3", 80, *installed).value()[0].to_string(), "10.1.2.3:80");
  EXPECT_EQ(resolve_system("[2001:db8::1]", 443, *installed).value()[0].to_string(), "[2001:db8::1]:443");
  // Without brackets the colon before a port cannot be told from those of the address, so this
  // text is not taken as a socket address and goes to the lookup.
  EXPECT_EQ(resolve_system("2001:db8::1", 443, *installed).error(),
            "DNS resolution failed for 2001:db8::1: must not be asked");
  EXPECT_EQ(net.lookups(), std::vector<std::string>{"2001:db8::1"});
}

}  // namespace
}  // namespace zentor::server::ping
