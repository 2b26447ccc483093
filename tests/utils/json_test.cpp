#include "utils/json.hpp"

#include <gtest/gtest.h>

namespace zentor::json {
namespace {

TEST(JsonStrict, RejectsWhatTheStoreMustNotAccept) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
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
      EXPECT_EQ(r.error().find("hunter2"), std::string::npos);
    }
  }
}

TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t depth;
    bool deeper;
  };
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

TEST(JsonFields, NumbersAndVariants) {
  struct Case {
    const char* text;
    std::string error;
  };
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
  auto r = read_value<std::string>(v, [](const Ordered& x) { return as_variant(x, {"proxy", "direct", "block"}); });
  EXPECT_EQ(r.error(), "unknown variant `Proxy`, expected one of `proxy`, `direct`, `block`");
}

TEST(JsonPretty, StoreLayout) {
  Ordered doc = Ordered::object();
  doc["b"] = Ordered::array();
  doc["a"] = "é\"";
  EXPECT_EQ(pretty(doc), "{\n  \"b\": [],\n  \"a\": \"é\\\"\"\n}");
}

}  // namespace
}  // namespace zentor::json
