/*
 * Draws the icons in code, pixel by pixel, instead of loading image files. draw asks two shape
 * tests about each position and writes RGBA bytes; the public functions keep the finished pictures
 * in static storage, built on first use, so the returned references stay valid.
 */
#include "shell/icons.hpp"

#include <algorithm>
#include <cmath>

namespace zentor::shell::icons {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// Inside the square whose corners are rounded with this radius.
bool inside_rounded_square(int x, int y) {
  constexpr double kRadius = 7.0;
  double cx = x + 0.5;
  double cy = y + 0.5;
  // Measures from the pixel's centre to the nearest point of the square inset by the radius. Pixel
  // (0,0) is about 9.2 from (7,7), so it is outside; (16,0) is 6.5 from the inset edge, so it is
  // inside.
  double nx = std::clamp(cx, kRadius, kSize - kRadius);
  double ny = std::clamp(cy, kRadius, kSize - kRadius);
  return std::hypot(cx - nx, cy - ny) <= kRadius;
}

// The mark: a "Z" three pixels thick.
bool on_mark(int x, int y) {
  if (x < 9 || x > 22) return false;
  if (y >= 8 && y <= 10) return true;
  if (y >= 21 && y <= 23) return true;
  if (y > 10 && y < 21) {
    // The diagonal's centre moves left going down, from about 21.4 at row 11 to 10.2 at row 20,
    // joining the two bars.
    double centre = 22.0 - (y - 10.5) * (13.0 / 10.5);
    return std::abs(x + 0.5 - centre) <= 1.75;
  }
  return false;
}

Pixels draw(Rgb background, Rgb mark) {
  Pixels p{};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      std::uint8_t* px = &p[static_cast<std::size_t>((y * kSize + x) * 4)];
      if (!inside_rounded_square(x, y)) continue;  // stays fully transparent
      Rgb c = on_mark(x, y) ? mark : background;
      px[0] = c.r;
      px[1] = c.g;
      px[2] = c.b;
      px[3] = 255;
    }
  }
  return p;
}

}  // namespace

const Pixels& disconnected() {
  static const Pixels p = draw({0x2a, 0x2d, 0x34}, {0xc8, 0xcc, 0xd2});
  return p;
}

const Pixels& connected() {
  static const Pixels p = draw({0x12, 0x3a, 0x36}, {0x3d, 0xd6, 0x8c});
  return p;
}

const Pixels& window_icon() { return connected(); }

}  // namespace zentor::shell::icons
