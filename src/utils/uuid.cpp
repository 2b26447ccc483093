/*
 * Draws sixteen random bytes, overwrites the version and variant bits, and prints them as
 * hyphenated hexadecimal.
 */
#include "utils/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace zentor::uuid {

std::string new_v4() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything, so the same request is
      // repeated.
      if (errno == EINTR) continue;
      // No kernel random source: fall back to the library's device.
      std::random_device device;
      // Refills the whole array, including bytes already received.
      for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // Keeps the low six bits under binary 10: FF becomes BF, printed as "bf".
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace zentor::uuid
