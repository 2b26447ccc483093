// The program's built-in pictures: the two tray images and the default window
// icon. Each is 32 x 32 pixels, four bytes a pixel (red, green, blue, alpha, not
// premultiplied), rows from top to bottom: 4,096 bytes. All three are a rounded
// square with the application mark, its corners fully transparent.
#pragma once

#include <array>
#include <cstdint>

namespace zentor::shell::icons {

inline constexpr int kSize = 32;
using Pixels = std::array<std::uint8_t, kSize * kSize * 4>;

// The mark in light grey on a dark square: not connected (and at start-up).
const Pixels& disconnected();
// The mark in green on a dark blue-green square: connected.
const Pixels& connected();
// The window's icon: an opaque dark square with the mark in green. The
// connected tray image is the same picture.
const Pixels& window_icon();

}  // namespace zentor::shell::icons
