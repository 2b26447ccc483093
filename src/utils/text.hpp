// Small text helpers shared by the link and feed parsers, and the quoting of
// texts in records and error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/url.hpp"

namespace zentor::text {

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes leading and trailing Unicode white space (tab, line feed, vertical
// tab, form feed, carriage return, space, next line, no-break space, the space
// separators, line and paragraph separators). Works on UTF-8; bytes that are
// not valid UTF-8 are never trimmed.
std::string_view trim(std::string_view text);

// ASCII white space is space, tab, line feed, form feed and carriage return
// (not the vertical tab). Removes every such byte wherever it stands.
std::string remove_ascii_white_space(std::string_view text);

// Decodes "%XX" escapes (two hexadecimal digits) into bytes and "+" into a
// space; a "%" without two hexadecimal digits after it is kept. The bytes
// are then read as UTF-8 with U+FFFD for each invalid sequence.
std::string percent_decode(std::string_view text);

// Like percent_decode but "+" stays a "+".
std::string percent_decode_keep_plus(std::string_view text);

// The value of the first pair whose name equals `key` byte for byte; none
// when no pair has that name. A pair with an empty value gives "".
std::optional<std::string> query_param(const url::QueryPairs& pairs, std::string_view key);
inline std::optional<std::string> qp(const url::QueryPairs& pairs, std::string_view key) {
  return query_param(pairs, key);
}

// Decodes bytes written in the named character set (an IANA or common label
// such as "iso-8859-1" or "windows-1251", any case) into UTF-8; bytes that do
// not decode become U+FFFD. "utf-8" decodes as utf8::lossy. None when the
// label names no character set this system knows.
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset);

// A text as records and error texts show it: in double quotes, read as UTF-8
// with U+FFFD for each invalid sequence, with quotes and backslashes escaped by
// a backslash, tab, line feed, carriage return and NUL as "\t", "\n", "\r" and
// "\0", and every other control character as "\u{hex}" ("\u{1}", "\u{7f}").
std::string debug_quote(std::string_view text);

}  // namespace zentor::text
