/*
 * Checks JSON reading and writing, largely by comparison with nlohmann's own parser. Text goes
 * through parse_strict into an Ordered document, and read_value then takes typed values out of it
 * with an error text for the wrong kind. The quick reader is tested apart, by logging the SAX
 * events it and the library produce for the same text. Nesting depth is measured on raw text,
 * without building a document.
 */
#include "utils/json.hpp"

#include <gtest/gtest.h>

namespace zentor::json {
namespace {

TEST(JsonStrict, RejectsWhatTheStoreMustNotAccept) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // The same key in two sibling objects is fine; twice in one object is an error at any level,
  // even with equal values, and the message names the key but not the value. Columns count from 1:
  // in the last row two spaces, the ten characters of "password" with its quotes, a colon and a
  // space put the bad word at column 15.
  const Case cases[] = {
      {R"({"a":1,"b":[{"x":1},{"x":2}]})", ""},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"o":{"k":"secret","k":"secret"}})", "duplicate field `k`"},
      {"\xEF\xBB\xBF{}", "unexpected byte-order mark at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "syntax error at line 1 column 4"},
      {"{\n  \"password\": hunter2\n}", "syntax error at line 2 column 15"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
      // Stored documents can hold passwords, so an error text must not quote the input it stopped
      // at.
      EXPECT_EQ(r.error().find("hunter2"), std::string::npos);
    }
  }
}

// Plain documents are built by the quick reader, the rest by the library's
// parser: both must give the library's document, keys in their order.
TEST(JsonStrict, BuildsTheLibrarysDocument) {
  // The 23-digit number and the surrogate pair are beyond what the quick reader answers, so these
  // rows also cover the fallback to the library.
  const char* texts[] = {
      R"({"z":1,"a":[1,-2,3.5,1e300,true,false,null,"s"],"m":{"b":{},"c":[],"d":[[{"e":"\"\\\n\u00e9"}]]}})",
      R"([{"x":1},{"x":2}])",
      "\"only a string\"",
      "-0",
      "12345678901234567890123",
      R"({"pair":"\ud83d\ude00"})",
      "  {\"a\" : [ 1 , 2 ] }  ",
  };
  for (const char* text : texts) {
    auto built = parse_strict(text);
    ASSERT_TRUE(built) << text;
    EXPECT_EQ(built->dump(), Ordered::parse(text).dump()) << text;
  }
  // With duplicates allowed, the later value takes the first one's place.
  auto last_wins = parse_allowing_duplicate_keys(R"({"a":1,"b":2,"a":{"c":3}})");
  ASSERT_TRUE(last_wins);
  EXPECT_EQ(last_wins->dump(), Ordered::parse(R"({"a":1,"b":2,"a":{"c":3}})").dump());
  // The literal fixes the order and the winning value on its own; the line above would accept
  // whatever the library does.
  EXPECT_EQ(last_wins->dump(), R"({"a":{"c":3},"b":2})");
}

TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t depth;
    bool deeper;
  };
  // The limit itself is still allowed. In [1,[2],{"a":[3]}] the outer bracket is level 1, [2]
  // reaches 2 and returns to 1, the object is 2 and its array 3: deeper than 2, not deeper than 3.
  // An escaped quote keeps a string open, while "\\" ends at its second quote. The text need not
  // be valid JSON, as the run of 512 bare braces shows.
  const Case cases[] = {
      {"{}", 1, false},
      {"[[]]", 1, true},
      {"[[]]", 2, false},
      {"[1,[2],{\"a\":[3]}]", 2, true},
      {"[1,[2],{\"a\":[3]}]", 3, false},
      {R"(["[[[[", "{{{{"])", 1, false},
      {R"(["\"[[[", "\\", [[]]])", 2, true},
      {R"(["\"[[[", "\\", [[]]])", 3, false},
      {"]]]][[", 2, false},  // stray closers do not buy depth
      {"]]]][[[", 2, true},
      {std::string(100000, '[') + std::string(100000, ']'), 512, true},
      {std::string(512, '{') + std::string(512, '}'), 512, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(nests_deeper_than(c.text, c.depth), c.deeper);
  }
}

// Writes down every event it is given; refuses the key "stop".
class EventLog final : public nlohmann::json_sax<Ordered> {
 public:
  std::string events;

  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  // The i and u prefixes keep signed and unsigned apart, so a reader that reports the right value
  // as the wrong type still fails.
  bool number_integer(number_integer_t v) override { return add(fmt::format("i{}", v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(fmt::format("u{}", v)); }
  // The number's text is not compared: the quick reader may spell it differently.
  bool number_float(number_float_t v, const string_t&) override { return add(fmt::format("f{}", v)); }
  bool string(string_t& v) override { return add("s:" + v); }
  bool binary(binary_t&) override { return add("binary"); }
  // The count is logged too. For text the library passes the largest size_t, meaning unknown, and
  // the quick reader must do the same.
  bool start_object(std::size_t n) override { return add(fmt::format("{{{}", n)); }
  // The key is logged before it is refused, so both logs show how far parsing went. Returning
  // false makes the parser stop.
  bool key(string_t& k) override { return add("k:" + k) && k != "stop"; }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t n) override { return add(fmt::format("[{}", n)); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Logs the error, then returns false to end parsing.
    return add("error") && false;
  }

 private:
  // The separator keeps neighbouring events from running together and matching by accident. The
  // result is true so that handlers can return it to go on.
  bool add(std::string event) {
    events += event;
    events += '|';
    return true;
  }
};

// Whatever the quick reader answers itself must be what the library's parser
// gives, event for event; what it leaves to the library it must not answer.
TEST(JsonQuickSax, AgreesWithTheLibraryOrLeavesTheTextToIt) {
  struct Case {
    std::string text;
    bool quick;  // answered by the quick reader
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"a":-2})", true},
      {" \t\r\n{ \"k\" : [ ] , \"o\" : { } , \"l\" : [ [ ] , { } ] } \n", true},
      {R"("text")", true},
      {"0", true},
      {"-0", true},
      {"[123456789012345678,-123456789012345678]", true},
      {"[1.5,-2.5e-3,1E2,0.1,1e308,-0.0]", true},
      {R"("\" \\ \/ \b \f \n \r \t \u00e9 \u4E2D \u0000 end")", true},
      {"\"\xE4\xB8\xAD \xF0\x9F\x87\xBA\xF0\x9F\x87\xB8\"", true},
      {R"({"a":{"b":{"c":[1,{"d":[[2]]}]}}})", true},
      {R"({"go":1,"stop":2,"after":3})", true},  // the handler refuses
      {std::string(100000, '[') + std::string(100000, ']'), true},
      // Left to the library: its errors, and what it reads by rules of its own.
      {"", false},
      {"   ", false},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {"[1 2]", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"-", false},
      {"+1", false},
      {"1e", false},
      {"tru", false},
      {"nulls", false},
      {R"({"a" 1})", false},
      {"{a:1}", false},
      {"{} x", false},
      {"[1] [2]", false},
      {"[1", false},
      {R"({"a":1)", false},
      {"\"open", false},
      {"\"ctrl \x01\"", false},
      {"\"bad \xFF\"", false},
      {"\"cut \xE4\xB8\"", false},
      {R"("\x")", false},
      {R"("\u12G4")", false},
      {R"("\uD83D\uDE00")", false},
      {R"("\uDE00")", false},
      {"1234567890123456789", false},
      {"-99999999999999999999", false},
      {"1e400", false},
      {"1e-400", false},
      {"\xEF\xBB\xBF{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EventLog library;
    bool library_ok = false;
    try {
      library_ok = Ordered::sax_parse(c.text.begin(), c.text.end(), &library);
    } catch (const std::exception&) {
      library_ok = false;
    }
    EventLog quick;
    const auto quick_ok = quick_sax_parse(c.text, quick);
    // An empty result means the text was left to the library; a contained false means the handler
    // stopped the parse. The "stop" row gives the latter, and both logs then end at that key.
    ASSERT_EQ(quick_ok.has_value(), c.quick);
    if (quick_ok) {
      EXPECT_EQ(*quick_ok, library_ok);
      EXPECT_EQ(quick.events, library.events);
    }
  }
}

TEST(JsonFields, NumbersAndVariants) {
  struct Case {
    const char* text;
    std::string error;
  };
  // 65535 is the largest value that fits, 65536 the first that does not. A number written with a
  // fraction or exponent is refused even when it is whole, and 1e2 is reported as 100.0. For a
  // string the message gives the type without the content.
  const Case cases[] = {
      {"443", ""},
      {"65535", ""},
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"443.0", "invalid type: floating point `443.0`, expected u16"},
      {"1e2", "invalid type: floating point `100.0`, expected u16"},
      {"\"443\"", "invalid type: string, expected u16"},
      {"null", "invalid type: null, expected u16"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    // Every text here is valid JSON, so an error below comes from read_value and not from the
    // parser.
    ASSERT_TRUE(v);
    auto r = read_value<std::uint16_t>(*v, [](const Ordered& x) { return as_uint<std::uint16_t>(x, "u16"); });
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto v = *parse_strict("\"Proxy\"");
  // Matching is case-sensitive, and the message lists the accepted names in the order given here.
  auto r = read_value<std::string>(v, [](const Ordered& x) { return as_variant(x, {"proxy", "direct", "block"}); });
  EXPECT_EQ(r.error(), "unknown variant `Proxy`, expected one of `proxy`, `direct`, `block`");
}

TEST(JsonPretty, StoreLayout) {
  Ordered doc = Ordered::object();
  doc["b"] = Ordered::array();
  doc["a"] = "é\"";
  // Two-space indent, keys in insertion order, an empty array kept on one line, non-ASCII text
  // left unescaped and no final newline.
  EXPECT_EQ(pretty(doc), "{\n  \"b\": [],\n  \"a\": \"é\\\"\"\n}");
}

}  // namespace
}  // namespace zentor::json
