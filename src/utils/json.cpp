#include "utils/json.hpp"

#include <set>
#include <vector>

namespace zentor::json {
namespace {

struct DuplicateKey {
  std::string key;
};

std::pair<size_t, size_t> line_column(std::string_view text, size_t byte) {
  size_t line = 1, column = 0;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

namespace {

std::expected<Ordered, std::string> parse_checked(std::string_view text, bool reject_duplicates) {
  if (auto no_mark = refuse_byte_order_mark(text); !no_mark) return std::unexpected(no_mark.error());
  // One set of seen keys per open object; arrays push an empty marker so depths line up.
  std::vector<std::set<std::string>> seen;
  std::vector<bool> is_object;
  auto callback = [&](int /*depth*/, Ordered::parse_event_t event, Ordered& parsed) -> bool {
    switch (event) {
      case Ordered::parse_event_t::object_start:
        seen.emplace_back();
        is_object.push_back(true);
        break;
      case Ordered::parse_event_t::array_start:
        seen.emplace_back();
        is_object.push_back(false);
        break;
      case Ordered::parse_event_t::object_end:
      case Ordered::parse_event_t::array_end:
        if (!seen.empty()) {
          seen.pop_back();
          is_object.pop_back();
        }
        break;
      case Ordered::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (reject_duplicates && !seen.empty() && !seen.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Ordered::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return std::unexpected(fmt::format("duplicate field `{}`", d.key));
  } catch (const nlohmann::detail::exception& e) {
    return std::unexpected(describe_parse_failure(text, e));
  } catch (const std::exception&) {
    return std::unexpected(std::string("invalid JSON document"));
  }
}

}  // namespace

std::string describe_parse_failure(std::string_view text, const nlohmann::detail::exception& error) {
  const auto* syntax = dynamic_cast<const nlohmann::detail::parse_error*>(&error);
  if (syntax == nullptr) return "invalid JSON document";
  auto [line, column] = line_column(text, syntax->byte > 0 ? syntax->byte : 1);
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return fmt::format("EOF while parsing a value at line {} column {}", line, column);
  }
  return fmt::format("syntax error at line {} column {}", line, column);
}

std::expected<void, std::string> refuse_byte_order_mark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("unexpected byte-order mark at line 1 column 1"));
  return {};
}

bool nests_deeper_than(std::string_view text, std::size_t depth) {
  std::size_t level = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++level > depth) return true;
    } else if ((c == ']' || c == '}') && level > 0) {
      --level;
    }
  }
  return false;
}

std::expected<Ordered, std::string> parse_strict(std::string_view text) { return parse_checked(text, true); }

std::expected<Ordered, std::string> parse_allowing_duplicate_keys(std::string_view text) {
  return parse_checked(text, false);
}

std::string describe(const Ordered& v) {
  switch (v.type()) {
    case Ordered::value_t::null: return "null";
    case Ordered::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Ordered::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Ordered::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Ordered::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Ordered::value_t::string: return "string";
    case Ordered::value_t::array: return "sequence";
    case Ordered::value_t::object: return "map";
    default: return "value";
  }
}

void fail(std::string message) { throw ReadError(std::move(message)); }
void missing_field(std::string_view key) { fail(fmt::format("missing field `{}`", key)); }
void invalid_type(const Ordered& value, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

std::string as_string(const Ordered& value) {
  if (!value.is_string()) invalid_type(value, "a string");
  return value.get<std::string>();
}

bool as_bool(const Ordered& value) {
  if (!value.is_boolean()) invalid_type(value, "a boolean");
  return value.get<bool>();
}

std::optional<std::string> as_opt_string(const Ordered& value) {
  if (value.is_null()) return std::nullopt;
  return as_string(value);
}

std::optional<bool> as_opt_bool(const Ordered& value) {
  if (value.is_null()) return std::nullopt;
  return as_bool(value);
}

std::size_t as_variant_index(const Ordered& value, std::span<const std::string_view> allowed) {
  if (!value.is_string()) invalid_type(value, "variant identifier");
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (allowed[i] == text) return i;
  }
  std::string list;
  for (auto a : allowed) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", a);
  }
  fail(fmt::format("unknown variant `{}`, expected one of {}", text, list));
}

std::string as_variant(const Ordered& value, std::initializer_list<std::string_view> allowed) {
  return std::string(allowed.begin()[as_variant_index(value, std::span(allowed.begin(), allowed.size()))]);
}

const Ordered& as_object(const Ordered& value, std::string_view struct_name) {
  if (!value.is_object()) invalid_type(value, fmt::format("struct {}", struct_name));
  return value;
}

const Ordered& as_array(const Ordered& value) {
  if (!value.is_array()) invalid_type(value, "a sequence");
  return value;
}

namespace detail {
void wrong_length(std::size_t given, std::string_view name, std::size_t expected) {
  if (given < expected) fail(fmt::format("invalid length {}, expected struct {} with {} elements", given, name, expected));
  fail(fmt::format("invalid length {}, expected fewer elements in array", given));
}
}  // namespace detail

std::string pretty(const Ordered& value) {
  return value.dump(2, ' ', false, Ordered::error_handler_t::strict);
}
std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::strict); }

Ordered to_ordered(const Json& value) { return Ordered::parse(value.dump()); }

}  // namespace zentor::json
