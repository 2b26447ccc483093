/*
 * Pins down how server records and the store document are read from JSON and written back. Text is
 * parsed to a document and then turned into records, and errors from either step come back as
 * strings that are compared exactly. Besides that route there are a writer that goes straight to
 * text and a reader that goes straight to records. Both are held against the document route: the
 * writer must give the same bytes, and the reader the same records or none. A new field of Server
 * therefore touches the key order, the round trip and the key count tested here.
 */
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zentor::server {
namespace {

using json::Ordered;

// A minimal record with only the required keys.
const char* kMinimal =
    R"({"id":"a","name":"n","address":"h","port":443,"protocol":"ss","status":"available","added_at":"t"})";

// Runs both steps, strict parsing and then the record reader, and passes on whichever error comes
// first, so a case cannot tell from the result type which step refused it.
std::expected<Server, std::string> read_text(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  return server_from_json(*doc);
}

// Drops the closing brace of kMinimal and appends more members, so extra must be one or more key
// and value pairs without braces. Nothing checks for a repeated key, which a later test uses to
// make a duplicate id.
std::string with(const std::string& extra) {
  std::string s = kMinimal;
  s.pop_back();
  return s + "," + extra + "}";
}

TEST(ServerRecord, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Integers are tried at both sides of their limits, such as 65535 and 65536 for the port. Null
  // stands for absent in optional fields only; favorite may be left out but not be null. A float
  // is refused even when whole, as 443.0 is, and 1e3 is reported as 1000.0. With several keys
  // missing, the error names id first.
  const Case cases[] = {
      {kMinimal, ""},
      {with(R"("tls":null,"ping":null,"alter_id":4294967295,"url_test_latency":18446744073709551615)"), ""},
      {with(R"("favorite":null)"), "invalid type: null, expected a boolean"},
      {with(R"("favorite":"true")"), "invalid type: string, expected a boolean"},
      {R"({"id":"a","name":"n","address":"h","port":65535,"protocol":"ss","status":"s","added_at":"t"})", ""},
      {R"({"id":"a","name":"n","address":"h","port":65536,"protocol":"ss","status":"s","added_at":"t"})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"id":"a","name":"n","address":"h","port":-1,"protocol":"ss","status":"s","added_at":"t"})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","name":"n","address":"h","port":443.0,"protocol":"ss","status":"s","added_at":"t"})",
       "invalid type: floating point `443.0`, expected u16"},
      {R"({"id":"a","name":"n","address":"h","port":"443","protocol":"ss","status":"s","added_at":"t"})",
       "invalid type: string, expected u16"},
      {with(R"("alter_id":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"("ping":-5)"), "invalid value: integer `-5`, expected u64"},
      {with(R"("ping":1e3)"), "invalid type: floating point `1000.0`, expected u64"},
      {with(R"("uuid":5)"), "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","name":"n","address":"h","port":1,"protocol":"ss"})", "missing field `status`"},
      {R"({"name":"n"})", "missing field `id`"},
      {R"({"id":null,"name":"n","address":"h","port":1,"protocol":"ss","status":"s","added_at":"t"})",
       "invalid type: null, expected a string"},
      // A type error is met before the missing key is noticed.
      {R"({"port":"1"})", "invalid type: string, expected u16"},
      {R"({"id":"a","id":"b","name":"n","address":"h","port":1,"protocol":"ss","status":"s","added_at":"t"})",
       "duplicate field `id`"},
      {R"(["a","n","h",1,"ss"])", "invalid type: sequence, expected struct Server"},
  };
  for (const auto& c : cases) {
    auto r = read_text(c.text);
    if (c.error.empty()) {
      // error() may be called only on a failed result, hence the conditional in the message.
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error());
    } else {
      // Stops the test here if the text was read after all, because the next line calls error(),
      // which is undefined on a result holding a value.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(ServerRecord, WritesAll29KeysInOrderWithNulls) {
  // Keys in alphabetical order, an unknown key, no favourite.
  auto r = read_text(
      R"({"added_at":"2026-01-01T00:00:00+00:00","address":"1.2.3.4","extra":{"x":1},"id":"s1","method":"aes-256-gcm",)"
      R"("name":"SS","password":"p\"w","port":8388,"protocol":"ss","status":"available","tls":null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->favorite);
  // A null reads as no value, which is not the same as false; the output below must say null
  // again.
  EXPECT_FALSE(r->tls.has_value());
  // The output order is the record's own and not that of the input. The unknown key "extra" is
  // gone, and absent optional fields are written as null rather than left out.
  EXPECT_EQ(to_json(*r).dump(),
            R"({"id":"s1","name":"SS","address":"1.2.3.4","port":8388,"protocol":"ss","subscription_id":null,)"
            R"("uuid":null,"tls":null,"transport_type":null,"sni":null,"fingerprint":null,"flow":null,"ws_path":null,)"
            R"("ws_host":null,"grpc_service_name":null,"reality_public_key":null,"reality_short_id":null,"ping":null,)"
            R"("url_test_latency":null,"status":"available","added_at":"2026-01-01T00:00:00+00:00","favorite":false,)"
            R"("password":"p\"w","method":"aes-256-gcm","alter_id":null,"vmess_security":null,"obfs_type":null,)"
            R"("obfs_password":null,"congestion_control":null})");
}

TEST(ServerRecord, RoundTripKeepsEveryField) {
  // All 29 fields are set, so one lost on the way shows up in the comparison. Values that look
  // empty are used on purpose: tls false, ping 0 and an empty password must come back as present,
  // not as null. The number limits show that nothing passes through a narrower type or a float.
  Server s;
  s.id = "id";
  s.name = "名前";
  s.address = "::1";
  s.port = 65535;
  s.protocol = "vless";
  s.subscription_id = "sub";
  s.uuid = "u";
  s.tls = false;
  s.transport_type = "grpc";
  s.sni = "sni";
  s.fingerprint = "chrome";
  s.flow = "xtls-rprx-vision";
  s.ws_path = "/";
  s.ws_host = "h";
  s.grpc_service_name = "g";
  s.reality_public_key = "pk";
  s.reality_short_id = "sid";
  s.ping = 0;
  s.url_test_latency = UINT64_MAX;
  s.status = "unavailable";
  s.added_at = "t";
  s.favorite = true;
  s.password = "";
  s.method = "m";
  s.alter_id = UINT32_MAX;
  s.vmess_security = "auto";
  s.obfs_type = "salamander";
  s.obfs_password = "op";
  s.congestion_control = "bbr";
  auto back = read_text(json::pretty(to_json(s)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  // Fails when a key is added or removed, as a reminder to set the new field above as well.
  EXPECT_EQ(to_json(s).size(), 29u);
}

// The store writes its document straight to text, and list replies their
// array; each must be exactly what the JSON library's writer gives for the same
// records.
TEST(ServerStoreDocument, PrettyTextIsTheJsonWritersText) {
  // Mixes present and absent optional fields, with each kind of value: text, false, true, zero and
  // the largest numbers.
  Server full = read_text(kMinimal).value();
  full.subscription_id = "sub";
  full.uuid = "u";
  full.tls = false;
  full.ws_path = "/p";
  full.ping = UINT64_MAX;
  full.url_test_latency = 0;
  full.favorite = true;
  full.alter_id = UINT32_MAX;
  full.port = 65535;
  Server escapes = read_text(kMinimal).value();
  escapes.id = "quote\" backslash\\ \b\f\n\r\t \x01\x1f\x7f";
  escapes.name = "名前 é 🚀 \u2028";
  // The length 10 is needed: without it the string would end at the zero byte and the escape for
  // it would not be tested.
  escapes.password = std::string("nul\0inside", 10);
  struct Case {
    const char* what;
    ServerStore store;
  };
  const Case cases[] = {
      {"no servers", {}},
      {"required keys only", {{read_text(kMinimal).value()}}},
      {"every kind of value, two records", {{full, read_text(kMinimal).value()}}},
      {"escapes and UTF-8", {{escapes}}},
      {"many records, written in several pieces", {std::vector<Server>(3000, full)}},
  };
  for (const auto& c : cases) {
    auto text = pretty_text(c.store);
    ASSERT_TRUE(text) << c.what;
    EXPECT_EQ(*text, json::pretty(to_json(c.store))) << c.what;
    std::string joined;
    int pieces = 0;
    // The callback returns whether to go on. The count is above zero after the increment, so this
    // one accepts each piece while counting them.
    EXPECT_TRUE(pretty_pieces(c.store, [&](std::string_view piece) {
      joined += piece;
      return ++pieces > 0;
    })) << c.what;
    EXPECT_EQ(joined, *text) << c.what;
    // Without this check a writer that gathers everything into one piece would pass; 3000 full
    // records must arrive in more than two.
    if (c.store.servers.size() > 1000) EXPECT_GT(pieces, 2) << c.what;
    auto compact = compact_text(c.store.servers);
    ASSERT_TRUE(compact) << c.what;
    // compact_text is given the records alone, so it is compared with the array inside the
    // document and not with the whole document.
    EXPECT_EQ(*compact, json::compact(to_json(c.store)["servers"])) << c.what;
  }

  Server bad = read_text(kMinimal).value();
  // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the name is not valid text.
  bad.name = "cut \xC3";
  EXPECT_FALSE(pretty_text({{read_text(kMinimal).value(), bad}})) << "text that is not UTF-8";
  std::vector<Server> late_bad(3000, read_text(kMinimal).value());
  // With the bad record last, pieces may have been handed out before the failure is found. Only a
  // true result tells a caller that the pieces make up a whole document.
  late_bad.back() = bad;
  EXPECT_FALSE(pretty_pieces({late_bad}, [](std::string_view) { return true; })) << "not UTF-8 after some pieces";
  // A false from the callback has to make the whole call fail, or a failed write would look like a
  // finished one.
  EXPECT_FALSE(pretty_pieces({{full}}, [](std::string_view) { return false; })) << "a piece refused";
  EXPECT_FALSE(compact_text(std::vector{read_text(kMinimal).value(), bad})) << "text that is not UTF-8";
}

TEST(ServerStoreDocument, WholeDocumentFailsOnOneBadRecord) {
  auto read_doc = [](std::string_view text) -> std::expected<ServerStore, std::string> {
    auto doc = json::parse_strict(text);
    if (!doc) return std::unexpected(doc.error());
    return server_store_from_json(*doc);
  };
  EXPECT_EQ(read_doc("{}").error(), "missing field `servers`");
  EXPECT_EQ(read_doc(R"({"servers":[],"servers":[]})").error(), "duplicate field `servers`");
  EXPECT_EQ(read_doc(R"({"servers":{}})").error(), "invalid type: map, expected a sequence");
  // An unknown key at the root is skipped, and an empty list is a valid store, unlike the missing
  // list above.
  auto empty = read_doc(R"({"other":1,"servers":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->servers.empty());

  Ordered doc = Ordered::object();
  doc["servers"] = Ordered::array();
  for (int i = 0; i < 100; ++i) {
    Server s{.id = std::to_string(i),
             .name = "n",
             .address = "h",
             .port = 1,
             .protocol = "ss",
             .status = "available",
             .added_at = "t"};
    doc["servers"].push_back(to_json(s));
  }
  auto all = server_store_from_json(doc);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->servers.size(), 100u);
  // The last id shows that the records keep the order of the array.
  EXPECT_EQ(all->servers[99].id, "99");
  // One key is taken from a record in the middle. The read must fail as a whole, not return the
  // other 99 records, since saving such a shortened list would lose a server.
  doc["servers"][57].erase("status");
  EXPECT_EQ(server_store_from_json(doc).error(), "missing field `status`");
}

// The store file is read straight into records when it has the store's own
// shape; any other document is left to the document reader. Where the straight
// reader gives records they must be the document reader's exactly, and it must
// never accept what the document reader refuses.
TEST(ServerStoreDocument, StraightReaderAgreesWithTheDocumentReader) {
  // The yardstick for the straight reader: strict parsing followed by the document reader.
  auto read_doc = [](std::string_view text) -> std::expected<ServerStore, std::string> {
    auto doc = json::parse_strict(text);
    if (!doc) return std::unexpected(doc.error());
    return server_store_from_json(*doc);
  };
  Server full = read_text(kMinimal).value();
  full.subscription_id = "sub";
  full.uuid = "u";
  full.tls = false;
  // UINT64_MAX has 20 digits, and dividing by 100 leaves 184467440737095516. A number of 18 digits
  // cannot overflow 64 bits, while one of 19 is left to the other reader even where it would fit.
  full.ping = UINT64_MAX / 100;  // 18 digits, the longest the quick reader takes itself
  full.url_test_latency = 0;
  full.favorite = true;
  full.alter_id = UINT32_MAX;
  full.port = 65535;
  full.name = "名前 \"quoted\" \u00e9\n\t 🚀";
  const ServerStore two{{full, read_text(kMinimal).value()}};
  auto list = [](const std::string& records) { return R"({"servers":[)" + records + "]}"; };

  struct Case {
    std::string text;
    bool straight;  // read straight into records
  };
  // False means only that the straight reader steps aside, not that the text is bad. An unknown
  // key, an extra root key and a ping of 19 digits are all fine for the document reader, while a
  // repeated key or a missing field is refused by both. Key order and whitespace do not matter to
  // either.
  const Case cases[] = {
      {pretty_text(two).value(), true},
      {R"({"servers":[]})", true},
      {"\n { \"servers\" :\t[ " + std::string(kMinimal) + " ] }\r\n", true},
      {list(R"({"added_at":"t","status":"s","protocol":"ss","port":1,"address":"h","name":"n","id":"z"})"), true},
      {list(with(R"("tls":null,"ping":null,"alter_id":4294967295,"favorite":false)")), true},
      {list(with(R"("name2":1)")), false},                   // an unknown key: the document reader skips it
      {R"({"version":1,"servers":[]})", false},              // the same at the root
      {list(with(R"("ping":1234567890123456789)")), false},  // 19 digits
      {list(with(R"("favorite":null)")), false},
      {list(with(R"("alter_id":4294967296)")), false},
      {list(with(R"("ping":-5)")), false},
      {list(with(R"("ping":1.0)")), false},
      {list(with(R"("uuid":{})")), false},
      {list(with(R"("id":"b")")), false},  // a key twice
      {list(R"({"id":"a","name":"n","address":"h","port":1,"protocol":"ss"})"), false},
      {list(R"(["a","n","h",1,"ss","s","t"])"), false},
      {list("null"), false},
      {list(std::string(kMinimal) + "," + kMinimal), true},
      {R"({"servers":[],"servers":[]})", false},
      {R"({"servers":null})", false},
      {"{}", false},
      {"[]", false},
      {"\xEF\xBB\xBF" + list(""), false},
      {list("") + "x", false},
      {list(kMinimal).substr(0, 40), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto straight = read_server_store_text(c.text);
    EXPECT_EQ(straight.has_value(), c.straight);
    // Run for every case but compared only when the straight reader gave records: it may decline
    // what this reader takes, but not the other way round.
    auto doc = read_doc(c.text);
    if (straight) {
      ASSERT_TRUE(doc) << doc.error();
      EXPECT_EQ(*straight, *doc);
    }
  }
  // The loop shows that the two readers agree; this shows that the records also equal those
  // written, so a mistake common to both readers would not pass.
  EXPECT_EQ(read_server_store_text(pretty_text(two).value()), two);
}

}  // namespace
}  // namespace zentor::server
