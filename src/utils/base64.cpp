/*
 * Strict base64 in the standard and URL-safe alphabets. decode looks bytes up in a table built at
 * compile time, runs whole groups of four through a plain loop and treats the last group apart,
 * where padding and leftover bits are checked. decode_padded_then_unpadded runs decode in two
 * padding modes, and encode goes the other way, straight from the symbol strings.
 */
#include "utils/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zentor::base64 {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a byte to its 6-bit value, 0 to 63, so kInvalid cannot collide with one. '=' is in neither
// alphabet and stays kInvalid, which is why padding before the last group is refused.
constexpr std::array<std::uint8_t, 256> make_table(std::string_view symbols) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < symbols.size(); ++i)
    t[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

// fmt prints an unsigned char as a number: a line break at offset 8 reads "Invalid symbol 10,
// offset 8."
std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

std::expected<std::string, std::string> decode(std::string_view input, Padding padding, Alphabet alphabet) {
  const auto& table = alphabet == Alphabet::Standard ? kStandardTable : kUrlSafeTable;
  auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(input[i]); };
  const std::size_t len = input.size();
  const std::size_t rem = len % 4;

  // A stray last byte (such as a line break) is reported before anything else.
  if (rem == 1) {
    const auto last = byte_at(len - 1);
    if (last != kPad && table[last] == kInvalid) return std::unexpected(invalid_symbol(len - 1, last));
  }
  // Every group but the last is decoded plainly; the last may carry padding.
  const std::size_t body = rem == 0 ? (len >= 4 ? len - 4 : 0) : len - rem;

  // Sized once and written in place: a feed decodes hundreds of kilobytes.
  std::string out(body / 4 * 3 + 3, '\0');
  // The buffer holds 3 bytes for each body group plus 3 for the last one, the most it can yield,
  // so the unchecked writes stay inside. Eight symbols give a body of 4 and 6 bytes of room.
  char* write = out.data();
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto b = byte_at(i + k);
      const auto m = table[b];
      if (m == kInvalid) return std::unexpected(invalid_symbol(i + k, b));
      v = (v << 6) | m;
    }
    write[0] = static_cast<char>(v >> 16);
    write[1] = static_cast<char>((v >> 8) & 0xFF);
    write[2] = static_cast<char>(v & 0xFF);
    write += 3;
  }

  std::array<std::uint8_t, 4> morsels{};
  std::size_t count = 0, pads = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    const auto b = byte_at(body + k);
    if (b == kPad) {
      // One byte needs two symbols, so padding can start at the third place at the earliest, as in
      // "QQ==".
      if (k < 2) return std::unexpected(invalid_symbol(body + k, b));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    // A symbol after padding is reported as a fault of the first '=': "QQ=A" names byte 61 at
    // offset 2.
    if (pads > 0) return std::unexpected(invalid_symbol(body + first_pad, kPad));
    last_symbol = b;
    const auto m = table[b];
    if (m == kInvalid) return std::unexpected(invalid_symbol(body + k, b));
    morsels[count++] = m;
  }
  // A single symbol carries only 6 bits, less than a byte: "QUJDR" fails with length 5. Empty
  // input passes and decodes to nothing.
  if (len > 0 && count < 2) return std::unexpected(fmt::format("Invalid input length: {}", body + count));
  // Symbols and padding together must fill the group: "QQ==" counts 4 and passes, "QQ" counts 2
  // and fails.
  if (padding == Padding::Canonical && (pads + count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  if (padding == Padding::None && pads > 0) return std::unexpected(std::string("Invalid padding"));

  if (count > 0) {
    const std::size_t bytes = count * 6 / 8;
    // Packs the symbols from the top bit down; absent ones are zero. Two symbols give 1 byte,
    // three give 2, four give 3.
    const std::uint32_t v = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                            (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
    // The mask covers the bits below the last whole byte, which must be zero so that each byte
    // string has one spelling. "QQ" packs to 0x41000000 and passes; "QR" packs to 0x41100000 and
    // fails.
    const std::uint32_t mask = ~std::uint32_t{0} >> (bytes * 8);
    if ((v & mask) != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + count - 1));
    }
    for (std::size_t k = 0; k < bytes; ++k) *write++ = static_cast<char>((v >> (24 - 8 * k)) & 0xFF);
  }
  out.resize(static_cast<std::size_t>(write - out.data()));
  return out;
}

std::expected<std::string, std::string> decode_padded_then_unpadded(std::string_view input, Alphabet alphabet) {
  if (auto padded = decode(input, Padding::Canonical, alphabet)) return padded;
  // When both attempts fail, the caller sees this one's error.
  return decode(input, Padding::None, alphabet);
}

std::string encode(std::string_view bytes, Padding padding, Alphabet alphabet) {
  const auto symbols = alphabet == Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char so that bytes from 0x80 up are not sign-extended into their
  // neighbours' bits.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(symbols[(v >> s) & 0x3F]);
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    // Missing bytes count as zero bits, which decode's last-symbol check relies on. One byte left
    // gives two symbols, two give three.
    std::uint32_t v = at(i) << 16;
    if (left == 2) v |= at(i + 1) << 8;
    out.push_back(symbols[(v >> 18) & 0x3F]);
    out.push_back(symbols[(v >> 12) & 0x3F]);
    if (left == 2) out.push_back(symbols[(v >> 6) & 0x3F]);
    if (padding == Padding::Canonical) out.append(left == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace zentor::base64
