// Base64 of RFC 4648 with the decoding rules and error texts the link and feed
// parsers report.
//
// Decoding never accepts white space or foreign symbols. With Padding::Canonical
// the "=" signs are required and canonical (length a multiple of four); with
// Padding::None no "=" is allowed at all. In both modes the unused low bits of
// the last symbol must be zero. Errors, checked in this order:
//   "Invalid symbol {byte}, offset {index}."  a byte outside the alphabet, or a
//        misplaced "=" (a stray last byte of a length 4n+1 input is reported first)
//   "Invalid input length: {n}"               a lone symbol in the last group
//   "Invalid padding"                         "=" signs missing, surplus or forbidden
//   "Invalid last symbol {byte}, offset {index}."  non-zero unused bits
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zentor::base64 {

enum class Alphabet { Standard, UrlSafe };
enum class Padding { Canonical, None };

std::expected<std::string, std::string> decode(std::string_view input, Padding padding,
                                               Alphabet alphabet = Alphabet::Standard);

// Canonical padding first; when that fails, no padding. The error is the
// second attempt's.
std::expected<std::string, std::string> decode_padded_then_unpadded(std::string_view input,
                                                                    Alphabet alphabet = Alphabet::Standard);

std::string encode(std::string_view bytes, Padding padding = Padding::Canonical,
                   Alphabet alphabet = Alphabet::Standard);

}  // namespace zentor::base64
