#include "utils/json.hpp"

#include <charconv>
#include <set>
#include <vector>

#include "utils/utf8.hpp"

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

// Builds the document from quick_sax_parse's events. A key met twice in one
// object stops the build when duplicates are refused; otherwise its later value
// replaces the earlier one in the first one's place, as the library's parser does.
class DocumentBuilder final : public nlohmann::json_sax<Ordered> {
 public:
  DocumentBuilder(Ordered& root, bool reject_duplicates) : root_(root), reject_duplicates_(reject_duplicates) {}

  bool null() override { return put(nullptr) != nullptr; }
  bool boolean(bool value) override { return put(value) != nullptr; }
  bool number_integer(number_integer_t value) override { return put(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) override { return put(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) override { return put(value) != nullptr; }
  bool string(string_t& value) override { return put(std::move(value)) != nullptr; }
  bool binary(binary_t& value) override { return put(Ordered::binary(std::move(value))) != nullptr; }
  // An object gets room for as many keys as the last object closed at its
  // depth had: records in a list share their shape, and growing the key list
  // one step at a time copies every key each time.
  bool start_object(std::size_t) override {
    const std::size_t depth = open_.size();
    open(Ordered::value_t::object);
    if (depth < last_sizes_.size() && last_sizes_[depth] > 0) {
      open_.back()->get_ref<Ordered::object_t&>().reserve(last_sizes_[depth]);
    }
    return true;
  }
  bool start_array(std::size_t) override { return open(Ordered::value_t::array); }
  bool end_object() override {
    const std::size_t depth = open_.size() - 1;
    if (last_sizes_.size() <= depth) last_sizes_.resize(depth + 1, 0);
    last_sizes_[depth] = open_.back()->size();
    return close();
  }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    auto& object = open_.back()->get_ref<Ordered::object_t&>();
    auto [at, added] = object.emplace(std::move(name), nullptr);
    if (!added && reject_duplicates_) return false;
    slot_ = &at->second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  template <typename V>
  Ordered* put(V&& value) {
    if (open_.empty()) {
      root_ = Ordered(std::forward<V>(value));
      return &root_;
    }
    Ordered* parent = open_.back();
    if (parent->is_array()) {
      auto& items = parent->get_ref<Ordered::array_t&>();
      items.emplace_back(std::forward<V>(value));
      return &items.back();
    }
    *slot_ = Ordered(std::forward<V>(value));
    return slot_;
  }
  bool open(Ordered::value_t type) {
    open_.push_back(put(type));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Ordered& root_;
  bool reject_duplicates_;
  // The open containers, innermost last; a container is the last value of its
  // parent while it is open, so these stay valid.
  std::vector<Ordered*> open_;
  Ordered* slot_ = nullptr;              // the value of the key read last
  std::vector<std::size_t> last_sizes_;  // keys of the last object closed, by depth
};

std::expected<Ordered, std::string> parse_checked(std::string_view text, bool reject_duplicates) {
  if (auto no_mark = refuse_byte_order_mark(text); !no_mark) return std::unexpected(no_mark.error());
  // The quick reader builds plain documents; anything else (a syntax error, a
  // duplicate key, what the quick reader leaves to the library) goes through
  // the library's parser below, which gives the error texts.
  {
    Ordered document;
    DocumentBuilder builder(document, reject_duplicates);
    if (quick_sax_parse(text, builder) == std::optional<bool>(true)) return document;
  }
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
      default: break;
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

namespace {

// The reader behind quick_sax_parse. Every `read_*` returns false when the
// text needs the library's parser (`Verdict::Library`) or a handler call
// refused (`Verdict::Refused`).
class QuickReader {
 public:
  enum class Verdict { Done, Refused, Library };

  QuickReader(std::string_view text, nlohmann::json_sax<Ordered>& sax)
      : p_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

  Verdict run() {
    // Open containers, innermost last: true for an object.
    std::vector<bool> open;
    skip_white_space();
    while (true) {
      // A value starts here.
      if (!read_value(open)) return verdict_;
      if (opened_) {
        opened_ = false;
        continue;
      }
      // After a value: a separator, a closing bracket, or the end of the text.
      while (true) {
        skip_white_space();
        if (open.empty()) return p_ == end_ ? Verdict::Done : Verdict::Library;
        if (p_ == end_) return Verdict::Library;
        const char c = *p_++;
        if (c == ',') {
          skip_white_space();
          if (open.back() && !read_key()) return verdict_;
          break;
        }
        if (c != (open.back() ? '}' : ']')) return Verdict::Library;
        if (!(open.back() ? sax_.end_object() : sax_.end_array())) return Verdict::Refused;
        open.pop_back();
      }
    }
  }

 private:
  bool library() {
    verdict_ = Verdict::Library;
    return false;
  }
  bool handled(bool accepted) {
    if (!accepted) verdict_ = Verdict::Refused;
    return accepted;
  }

  void skip_white_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // One value; an empty container is read whole, a non-empty one is opened
  // (with its first key read) and left for `run` to continue, so that deep
  // nesting costs no stack.
  bool read_value(std::vector<bool>& open) {
    if (p_ == end_) return library();
    switch (*p_) {
      case '{':
      case '[': return read_container(*p_ == '{', open);
      case '"': ++p_; return read_string() && handled(sax_.string(text_));
      case 't': return literal("true") ? handled(sax_.boolean(true)) : library();
      case 'f': return literal("false") ? handled(sax_.boolean(false)) : library();
      case 'n': return literal("null") ? handled(sax_.null()) : library();
      default: return read_number();
    }
  }

  bool read_container(bool object, std::vector<bool>& open) {
    ++p_;
    constexpr auto unknown_size = static_cast<std::size_t>(-1);
    if (!handled(object ? sax_.start_object(unknown_size) : sax_.start_array(unknown_size))) return false;
    skip_white_space();
    if (p_ != end_ && *p_ == (object ? '}' : ']')) {
      ++p_;
      return handled(object ? sax_.end_object() : sax_.end_array());
    }
    open.push_back(object);
    opened_ = true;
    return !object || read_key();
  }

  // A key, its colon and the white space before its value.
  bool read_key() {
    if (p_ == end_ || *p_ != '"') return library();
    ++p_;
    if (!read_string() || !handled(sax_.key(text_))) return false;
    skip_white_space();
    if (p_ == end_ || *p_ != ':') return library();
    ++p_;
    skip_white_space();
    return true;
  }

  // The rest of a string after its opening quote, decoded into text_.
  bool read_string() {
    text_.clear();
    while (true) {
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      }
      text_.append(run, p_);
      if (p_ == end_) return library();
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return library();
      if (c == '\\') {
        if (!read_escape()) return false;
        continue;
      }
      const auto decoded = utf8::decode_at(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
      if (!decoded.cp) return library();
      text_.append(p_, decoded.len);
      p_ += decoded.len;
    }
  }

  bool read_escape() {
    ++p_;
    if (p_ == end_) return library();
    const char c = *p_++;
    switch (c) {
      case '"': text_.push_back('"'); return true;
      case '\\': text_.push_back('\\'); return true;
      case '/': text_.push_back('/'); return true;
      case 'b': text_.push_back('\b'); return true;
      case 'f': text_.push_back('\f'); return true;
      case 'n': text_.push_back('\n'); return true;
      case 'r': text_.push_back('\r'); return true;
      case 't': text_.push_back('\t'); return true;
      case 'u': break;
      default: return library();
    }
    if (end_ - p_ < 4) return library();
    char32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = *p_++;
      int v = -1;
      if (h >= '0' && h <= '9') v = h - '0';
      if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
      if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
      if (v < 0) return library();
      cp = cp * 16 + static_cast<char32_t>(v);
    }
    // Surrogate pairs have rules of their own: the library reads them.
    if (cp >= 0xD800 && cp <= 0xDFFF) return library();
    utf8::append_code_point(text_, cp);
    return true;
  }

  // The number grammar of JSON. Integers of up to 18 digits are exact in 64
  // bits: non-negative ones are unsigned, negative ones signed, as the library
  // gives them. Fractions and exponents are read as the nearest double, as the
  // library's reader does.
  bool read_number() {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    auto digits = [&] {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return static_cast<std::size_t>(p_ - from);
    };
    const char* integer = p_;
    const std::size_t integer_digits = digits();
    if (integer_digits == 0 || (*integer == '0' && integer_digits > 1)) return library();
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (digits() == 0) return library();
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (digits() == 0) return library();
      is_float = true;
    }
    if (!is_float) {
      if (integer_digits > 18) return library();
      std::uint64_t value = 0;
      for (const char* d = integer; d != p_; ++d) value = value * 10 + static_cast<std::uint64_t>(*d - '0');
      if (negative) return handled(sax_.number_integer(-static_cast<std::int64_t>(value)));
      return handled(sax_.number_unsigned(value));
    }
    double value = 0;
    const auto [stop, error] = std::from_chars(start, p_, value);
    if (error != std::errc() || stop != p_) return library();
    text_.assign(start, p_);
    return handled(sax_.number_float(value, text_));
  }

  const char* p_;
  const char* end_;
  nlohmann::json_sax<Ordered>& sax_;
  std::string text_;     // the string, key or number last read
  bool opened_ = false;  // the last value read opened a container
  Verdict verdict_ = Verdict::Library;
};

}  // namespace

std::optional<bool> quick_sax_parse(std::string_view text, nlohmann::json_sax<Ordered>& sax) {
  switch (QuickReader(text, sax).run()) {
    case QuickReader::Verdict::Done: return true;
    case QuickReader::Verdict::Refused: return false;
    case QuickReader::Verdict::Library: break;
  }
  return std::nullopt;
}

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
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("unexpected byte-order mark at line 1 column 1"));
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
  if (given < expected)
    fail(fmt::format("invalid length {}, expected struct {} with {} elements", given, name, expected));
  fail(fmt::format("invalid length {}, expected fewer elements in array", given));
}
}  // namespace detail

std::string pretty(const Ordered& value) { return value.dump(2, ' ', false, Ordered::error_handler_t::strict); }
std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::strict); }

Ordered to_ordered(const Json& value) { return Ordered::parse(value.dump()); }

}  // namespace zentor::json
