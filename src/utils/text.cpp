/*
 * Text cleaning and decoding for values taken from links and feeds. The input bytes may be
 * malformed: the decoders pass their result through utf8::lossy, utf8::lossy_owned or ICU's
 * substituting conversion, while trim cuts only at whole characters and leaves the bytes in
 * between untouched. Both percent decoders leave the escape scan to url::percent_decode_bytes and
 * differ just in the flag for "+".
 */
#include "utils/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace zentor::text {

namespace {

// Decodes the scalar value that ends just before `end`, walking back over
// continuation bytes; none when those bytes do not form one valid character.
std::optional<std::pair<char32_t, std::size_t>> decode_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    // For "a" followed by C2 A0 and `end` 3, the walk passes A0 at index 2 and stops on C2 at
    // index 1. Four steps cover the longest UTF-8 form.
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  auto d = utf8::decode_at(s, start);
  // The character must end exactly at `end`. With "a" followed by a stray 80, the walk stops on
  // "a", whose length 1 does not reach index 2, so nothing is decoded and trim stops there.
  if (!d.cp || start + d.len != end) return std::nullopt;
  return std::pair{*d.cp, d.len};
}

}  // namespace

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = utf8::decode_at(text, begin);
    if (!d.cp || !is_unicode_white_space(*d.cp)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    auto d = decode_before(text, end);
    if (!d || !is_unicode_white_space(d->first)) break;
    end -= d->second;
  }
  // The result is a view into the caller's text, which has to outlive it. Text of white space
  // alone gives an empty view, as `begin` has then reached the end.
  return text.substr(begin, end - begin);
}

std::string remove_ascii_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') out.push_back(c);
  }
  return out;
}

std::string percent_decode(std::string_view text) { return utf8::lossy_owned(url::percent_decode_bytes(text, true)); }

std::string percent_decode_keep_plus(std::string_view text) {
  return utf8::lossy_owned(url::percent_decode_bytes(text, false));
}

std::optional<std::string> query_param(const url::QueryPairs& pairs, std::string_view key) {
  for (const auto& [name, value] : pairs) {
    if (name == key) return value;
  }
  return std::nullopt;
}

std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset) {
  std::string label(charset);
  for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (label == "utf-8" || label == "utf8") return utf8::lossy(bytes);
  if (label.empty()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(label.c_str(), &status);
  if (U_FAILURE(status) || conv == nullptr) return std::nullopt;
  std::vector<UChar> units(bytes.size() * 2 + 16);
  int32_t n = ucnv_toUChars(conv, units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &status);
  // Closed before the status is looked at, so a failed conversion releases the converter too.
  ucnv_close(conv);
  // A result too long for `units` is also a failure status, so the caller gets none and not a
  // shortened text.
  if (U_FAILURE(status)) return std::nullopt;
  // One UTF-16 unit takes at most three UTF-8 bytes (a surrogate pair takes four for two units),
  // so five units get 16 bytes, with one spare for the terminator.
  std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), n, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : utf8::lossy(text)) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zentor::text
