/*
 * Finds, reports and replaces malformed UTF-8, and encodes single code points. The byte rules sit
 * in decode_at; find_error skips ASCII runs and calls it on what remains, and the checks and the
 * lossy decoder build on find_error. A result with no value and length zero means the input ended
 * inside a sequence; both scanning loops must handle it apart, because adding zero would not
 * advance them.
 */
#include "utils/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace zentor::utf8 {

namespace {

bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// The end of the run of ASCII bytes starting at `pos`, eight bytes at a time:
// feeds and links are almost all ASCII, and decoding them byte by byte is
// what made checking them slow.
std::size_t skip_ascii(std::string_view bytes, std::size_t pos) {
  // Picks the top bit of each of the eight bytes, so a zero result means all are ASCII, whatever
  // the machine's byte order.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (pos + 8 <= bytes.size()) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, because pos need not be aligned for a 64-bit
    // read.
    std::memcpy(&word, bytes.data() + pos, sizeof word);
    if ((word & kHighBits) != 0) break;
    pos += 8;
  }
  while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

// Needs pos < bytes.size(), since the first byte is read unchecked. For E2 82 41 the check fails
// at i = 2, so the bad length is 2 and 41 is left to be decoded by itself.
Decoded decode_at(std::string_view bytes, std::size_t pos) {
  const auto n = bytes.size();
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  if (b0 < 0x80) return {b0, 1};
  auto at = [&](std::size_t i) -> int { return pos + i < n ? static_cast<unsigned char>(bytes[pos + i]) : -1; };
  std::size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the one-byte
  // error.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0F;
    // The narrowed second byte shuts out overlong forms after E0 and F0, surrogates after ED, and
    // values above U+10FFFF after F4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  for (std::size_t i = 1; i < width; ++i) {
    const int b = at(i);
    if (b < 0) return {std::nullopt, 0};  // cut short at the end: the caller reports "incomplete"
    const bool ok = i == 1 ? (b >= lo && b <= hi) : cont(static_cast<unsigned char>(b));
    if (!ok) return {std::nullopt, i};
    cp = (cp << 6) | (static_cast<unsigned char>(b) & 0x3F);
  }
  return {cp, width};
}

std::optional<Utf8Error> find_error(std::string_view bytes) {
  std::size_t i = 0;
  while ((i = skip_ascii(bytes, i)) < bytes.size()) {
    auto d = decode_at(bytes, i);
    if (!d.cp) {
      if (d.len == 0) return Utf8Error{i, std::nullopt};
      return Utf8Error{i, d.len};
    }
    i += d.len;
  }
  return std::nullopt;
}

std::string Utf8Error::message() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::expected<void, std::string> check(std::string_view bytes) {
  if (auto e = find_error(bytes)) return std::unexpected(e->message());
  return {};
}

bool is_valid(std::string_view bytes) { return !find_error(bytes).has_value(); }

std::string lossy(std::string_view bytes) {
  const auto first_error = find_error(bytes);
  if (!first_error) return std::string(bytes);
  std::string out;
  // The two spare bytes cover one single-byte error growing into the three-byte U+FFFD; more
  // errors may reallocate.
  out.reserve(bytes.size() + 2);
  out.append(bytes.substr(0, first_error->valid_up_to));
  std::size_t i = first_error->valid_up_to;
  while (i < bytes.size()) {
    auto d = decode_at(bytes, i);
    if (d.cp) {
      out.append(bytes.substr(i, d.len));
      i += d.len;
    } else {
      out.append("\xEF\xBF\xBD");
      // A sequence cut short by the end becomes one U+FFFD for all its remaining bytes.
      i = d.len == 0 ? bytes.size() : i + d.len;
    }
  }
  return out;
}

std::string lossy_owned(std::string bytes) {
  if (is_valid(bytes)) return bytes;
  return lossy(std::string_view(bytes));
}

// Does not check for surrogates or values above U+10FFFF. U+20AC takes the three-byte branch and
// gives E2 82 AC.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace zentor::utf8
