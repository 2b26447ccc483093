// UTF-8 checks and lossy decoding of byte strings.
//
// Both follow the "maximal subpart" rule: an invalid sequence is the longest
// prefix of a well-formed sequence that is cut short or followed by a wrong
// byte (at least one byte). The strict check reports the first such sequence;
// the lossy decoder replaces each by U+FFFD.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zentor::utf8 {

struct Utf8Error {
  std::size_t valid_up_to = 0;           // bytes before the bad sequence
  std::optional<std::size_t> error_len;  // its length; none when the input ends inside it

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string message() const;
};

// The first invalid sequence, or none when the bytes are valid UTF-8.
std::optional<Utf8Error> find_error(std::string_view bytes);

// Succeeds when the bytes are valid UTF-8; otherwise the error message.
std::expected<void, std::string> check(std::string_view bytes);

bool is_valid(std::string_view bytes);

// The bytes with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);
// The same, handing back its own buffer when the bytes are valid already.
std::string lossy_owned(std::string bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append_code_point(std::string& out, char32_t cp);

// Decodes one scalar value at `pos` of valid-or-not UTF-8; returns the value
// and its length in bytes, or none (with length of the invalid sequence) at
// an invalid sequence.
struct Decoded {
  std::optional<char32_t> cp;
  std::size_t len = 1;
};
Decoded decode_at(std::string_view bytes, std::size_t pos);

}  // namespace zentor::utf8
