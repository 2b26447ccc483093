// JSON helpers shared by every record: the strict reader and the field readers
// that give the record messages ("missing field `id`", "duplicate field `id`",
// "unknown variant `x`, expected one of `a`, `b`", "invalid type: ..., expected ...").
//
// Messages never quote text content (store files hold credentials): a string
// value is described only as "string". Numbers and booleans are quoted.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zentor::json {

using Json = nlohmann::json;             // sorted keys: engine documents, generic documents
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

// The readers above refuse a document that begins with a byte-order mark
// ("unexpected byte-order mark at line 1 column 1"); the JSON library's own
// parsers would skip one silently. Callers that drive the library's event
// parser themselves apply the same check first, so every reader of a
// document agrees on it.
std::expected<void, std::string> refuse_byte_order_mark(std::string_view text);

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

// Feeds the events of `text`, read as one JSON document, to `sax` exactly as
// the library's event parser would (same calls, same order, same values; the
// text passed with a floating-point number may differ), several times faster
// on the plain documents that feeds are made of. It leaves to the library
// whatever it does not read itself: a syntax error of any kind, a leading
// byte-order mark, a "\u" escape of a surrogate, an integer of more than 18
// digits, a floating-point number out of range. Then it returns none, and
// `sax` may have seen some events already: the caller runs the library's
// parser on a fresh handler. Otherwise it returns what the library's parser
// would: false when a handler call returned false, else true.
std::optional<bool> quick_sax_parse(std::string_view text, nlohmann::json_sax<Ordered>& sax);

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
// A boolean or null (null reads as none).
std::optional<bool> as_opt_bool(const Ordered& value);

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

// The name of an unsigned type in the messages: "u8", "u16", "u32", "u64".
template <std::unsigned_integral T>
constexpr std::string_view uint_name() {
  if constexpr (sizeof(T) == 1) return "u8";
  if constexpr (sizeof(T) == 2) return "u16";
  if constexpr (sizeof(T) == 4) return "u32";
  return "u64";
}

// One of the allowed texts; else "unknown variant `x`, expected one of `a`, `b`"
// (a non-string fails with invalid type "variant identifier").
std::string as_variant(const Ordered& value, std::initializer_list<std::string_view> allowed);
// The same check, giving the position of the text in `allowed`: for enums whose
// values are numbered in the order of their names.
std::size_t as_variant_index(const Ordered& value, std::span<const std::string_view> allowed);

// Requires an object; else "invalid type: ..., expected struct {name}".
const Ordered& as_object(const Ordered& value, std::string_view struct_name);
// Requires an array; else "invalid type: ..., expected a sequence".
const Ordered& as_array(const Ordered& value);

// An array read element by element with `Read`, in document order; the first
// element that fails fails the list.
template <auto Read>
auto read_list(const Ordered& value) {
  const auto& list = as_array(value);
  std::vector<decltype(Read(list))> out;
  out.reserve(list.size());
  for (const auto& element : list) out.push_back(Read(element));
  return out;
}

// ---- Records read through a table of their fields ----
//
// A record's reader is a table: each field's exact key, whether it is
// required, and the setter that reads its value into the record (throwing
// ReadError with the message). read_struct reads, the same at every level of
// nesting:
//   - a JSON object: keys matched exactly, each value read in the order it
//     stands (so a wrongly typed value fails before a missing key is noticed),
//     unknown keys skipped with their values; then the first absent required
//     key in table order fails with "missing field `{key}`". An absent
//     optional field keeps the value of the starting record;
//   - with Forms::ObjectOrArray also a JSON array of exactly the table's
//     fields in table order, optional ones included: its values are read
//     first, then too few fail with
//     "invalid length {n}, expected struct {Name} with {k} elements", too many
//     with "invalid length {n}, expected fewer elements in array";
//   - anything else: "invalid type: {found}, expected struct {Name}".
//
// A field may also give `assign`, which sets the member straight from one
// scalar of a document read as events (quick_sax_parse) with no document
// built: it accepts exactly the scalars that `set` reads without an error and
// gives the same value; for anything else it returns false and sets nothing,
// so that the caller can read the text as a document and report `set`'s
// message.
struct Scalar;
template <typename T>
struct Field {
  std::string_view key;
  bool required;
  void (*set)(T& record, const Ordered& value);
  bool (*assign)(T& record, const Scalar& value) = nullptr;
};

// One scalar as the event reader hands it over: null, a boolean, a
// non-negative integer of up to 18 digits, or a decoded string. (Negative and
// floating-point numbers are not scalars here: no field assigns them.)
struct Scalar {
  enum class Kind { Null, Boolean, Unsigned, String } kind = Kind::Null;
  bool boolean = false;
  std::uint64_t number = 0;
  std::string_view text;
};

enum class Forms { Object, ObjectOrArray };

namespace detail {
template <typename T, typename V>
T record_of(V T::*);
template <typename T, typename V>
V member_of(V T::*);

[[noreturn]] void wrong_length(std::size_t given, std::string_view name, std::size_t expected);
}  // namespace detail

// The record type and the member type of a data-member pointer.
template <auto Member>
using RecordOf = decltype(detail::record_of(Member));
template <auto Member>
using MemberOf = decltype(detail::member_of(Member));

// Setters for the tables: `Member` is the record's data member.
template <auto Member, auto Read>
void set_with(RecordOf<Member>& record, const Ordered& value) {
  record.*Member = Read(value);
}
template <auto Member>
inline constexpr auto set_text = &set_with<Member, as_string>;
template <auto Member>
inline constexpr auto set_opt_text = &set_with<Member, as_opt_string>;
template <auto Member>
inline constexpr auto set_flag = &set_with<Member, as_bool>;
template <auto Member>
inline constexpr auto set_opt_flag = &set_with<Member, as_opt_bool>;
// A vector member read with read_list<ReadElement>.
template <auto Member, auto ReadElement>
inline constexpr auto set_list = &set_with<Member, read_list<ReadElement>>;

// An unsigned member; the message names its width (uint_name).
template <auto Member>
void set_uint(RecordOf<Member>& record, const Ordered& value) {
  using U = MemberOf<Member>;
  record.*Member = as_uint<U>(value, uint_name<U>());
}
// An optional unsigned member: null or absent reads as none.
template <auto Member>
void set_opt_uint(RecordOf<Member>& record, const Ordered& value) {
  using U = typename MemberOf<Member>::value_type;
  record.*Member = as_opt_uint<U>(value, uint_name<U>());
}

namespace detail {
template <typename V>
bool assign_value(V& member, const Scalar& value) {
  if constexpr (std::same_as<V, std::string>) {
    if (value.kind != Scalar::Kind::String) return false;
    member.assign(value.text);
  } else if constexpr (std::same_as<V, bool>) {
    if (value.kind != Scalar::Kind::Boolean) return false;
    member = value.boolean;
  } else if constexpr (std::unsigned_integral<V>) {
    if (value.kind != Scalar::Kind::Unsigned || value.number > std::numeric_limits<V>::max()) return false;
    member = static_cast<V>(value.number);
  } else {
    // std::optional of one of the above: null reads as none.
    if (value.kind == Scalar::Kind::Null) {
      member.reset();
      return true;
    }
    typename V::value_type inner{};
    if (!assign_value(inner, value)) return false;
    member = std::move(inner);
  }
  return true;
}
}  // namespace detail

// The `assign` of a text, flag or unsigned member, optional or not (the
// scalar twin of set_text, set_opt_text, set_flag, set_opt_flag, set_uint and
// set_opt_uint).
template <auto Member>
bool assign_scalar(RecordOf<Member>& record, const Scalar& value) {
  return detail::assign_value(record.*Member, value);
}

// Reads `value` into `record`, which holds the values of absent optional fields.
template <typename T, std::size_t N>
void read_fields(T& record, const Ordered& value, std::string_view name, const std::array<Field<T>, N>& fields,
                 Forms forms = Forms::Object) {
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key == it.key()) {
          fields[i].set(record, it.value());
          seen[i] = true;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && fields[i].required) missing_field(fields[i].key);
    }
    return;
  }
  if (value.is_array() && forms == Forms::ObjectOrArray) {
    const std::size_t given = value.size();
    for (std::size_t i = 0; i < N && i < given; ++i) fields[i].set(record, value[i]);
    if (given != N) detail::wrong_length(given, name, N);
    return;
  }
  invalid_type(value, fmt::format("struct {}", name));
}

// Reads a record starting from its value-initialised form.
template <typename T, std::size_t N>
T read_struct(const Ordered& value, std::string_view name, const std::array<Field<T>, N>& fields,
              Forms forms = Forms::Object) {
  T record{};
  read_fields(record, value, name, fields, forms);
  return record;
}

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

// Compact form of replies and events: no white space, UTF-8 kept as is,
// invalid UTF-8 replaced by U+FFFD.
template <typename J>
std::string compact(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Pretty form of the store files: two spaces, UTF-8 kept as is, no final newline.
std::string pretty(const Ordered& value);
std::string pretty(const Json& value);

// Converts between the two flavours (object members keep their order when
// going to Ordered from Ordered; Json sorts them).
Ordered to_ordered(const Json& value);

}  // namespace zentor::json
