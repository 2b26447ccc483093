// JSON helpers shared by every record: the strict reader and the field readers
// that give the record messages ("missing field `id`", "duplicate field `id`",
// "unknown variant `x`, expected one of `a`, `b`", "invalid type: ..., expected ...").
//
// Messages never quote text content (store files hold credentials): a string
// value is described only as "string". Numbers and booleans are quoted.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zentor::json {

using Json = nlohmann::json;          // sorted keys: engine documents, generic documents
using Ordered = nlohmann::ordered_json;  // field order as written: records, replies, store files

// Thrown by the field readers inside a record's reader; the record's public
// reader catches it and returns the message. Never crosses a module line.
struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses one JSON document strictly: no byte-order mark, nothing but white space
// after the value, no key twice in one object ("duplicate field `k`"). Object
// members keep their document order. Syntax errors give the line and column
// ("expected value at line 1 column 5"), never the text around them.
std::expected<Ordered, std::string> parse_strict(std::string_view text);
// The same reader for documents that come from outside (share-link payloads),
// where a key given twice is no error and its last value wins.
std::expected<Ordered, std::string> parse_allowing_duplicate_keys(std::string_view text);

// Whether the arrays and objects of `text` nest more than `depth` levels deep,
// counting brackets outside strings. Costs one pass and no stack, so a caller
// can refuse a document before the parser, a copy or a destructor recurses
// through it. Says nothing of whether the text is valid JSON.
bool nests_deeper_than(std::string_view text, std::size_t depth);

// The description the readers above give of a failed parse of `text`: the
// line and column of a syntax error, or "invalid JSON document" for any other
// failure (such as a number too large). For callers that drive the JSON
// library's event parser themselves.
std::string describe_parse_failure(std::string_view text, const nlohmann::detail::exception& error);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string",
// "sequence", "map".
std::string describe(const Ordered& value);

[[noreturn]] void fail(std::string message);
[[noreturn]] void missing_field(std::string_view key);
[[noreturn]] void invalid_type(const Ordered& value, std::string_view expected);

// Field readers: each throws ReadError with the record message when the value
// does not fit.
std::string as_string(const Ordered& value);
bool as_bool(const Ordered& value);
// A string or null (null reads as none).
std::optional<std::string> as_opt_string(const Ordered& value);

// A non-negative integer within T's range; fractions, exponents, negatives and
// strings fail. `expected` names the type in the message ("u16", "u32", "u64", "u8").
template <std::unsigned_integral T>
T as_uint(const Ordered& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) fail(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    fail(fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), expected));
  }
  invalid_type(value, expected);
}

template <std::unsigned_integral T>
std::optional<T> as_opt_uint(const Ordered& value, std::string_view expected) {
  if (value.is_null()) return std::nullopt;
  return as_uint<T>(value, expected);
}

// One of the allowed texts; else "unknown variant `x`, expected one of `a`, `b`"
// (a non-string fails with invalid type "variant identifier").
std::string as_variant(const Ordered& value, std::initializer_list<std::string_view> allowed);

// Requires an object; else "invalid type: ..., expected struct {name}".
const Ordered& as_object(const Ordered& value, std::string_view struct_name);
// Requires an array; else "invalid type: ..., expected a sequence".
const Ordered& as_array(const Ordered& value);

// Parses text strictly and reads it with the reader; any failure is the message.
template <typename T, typename Reader>
std::expected<T, std::string> read_record(std::string_view text, Reader&& reader) {
  auto doc = parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  try {
    return reader(*doc);
  } catch (const ReadError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("invalid document"));
  }
}

// Runs a reader on an already parsed value, turning ReadError into the message.
template <typename T, typename Reader>
std::expected<T, std::string> read_value(const Ordered& value, Reader&& reader) {
  try {
    return reader(value);
  } catch (const ReadError& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string("invalid document"));
  }
}

// Pretty form of the store files: two spaces, UTF-8 kept as is, no final newline.
std::string pretty(const Ordered& value);
std::string pretty(const Json& value);

// Converts between the two flavours (object members keep their order when
// going to Ordered from Ordered; Json sorts them).
Ordered to_ordered(const Json& value);

}  // namespace zentor::json
