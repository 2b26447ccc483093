/*
 * Checks the tray and window icons pixel by pixel: size, transparent corners, opaque edges and a
 * mark that differs from its background.
 */
#include "shell/icons.hpp"

#include <gtest/gtest.h>

namespace zentor::shell::icons {
namespace {

std::array<std::uint8_t, 4> pixel(const Pixels& p, int x, int y) {
  // Rows follow one another, four bytes a pixel with alpha last: with 32 pixels a row, (1, 2)
  // starts at byte 260.
  auto i = static_cast<std::size_t>((y * kSize + x) * 4);
  return {p[i], p[i + 1], p[i + 2], p[i + 3]};
}

TEST(Icons, RoundedSquaresWithTransparentCornersAndAVisibleMark) {
  for (const Pixels* p : {&disconnected(), &connected(), &window_icon()}) {
    EXPECT_EQ(p->size(), 4096u);
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(pixel(*p, x, y)[3], 0) << x << y;
    EXPECT_EQ(pixel(*p, 16, 0)[3], 255);
    EXPECT_EQ(pixel(*p, 0, 16)[3], 255);
    EXPECT_NE(pixel(*p, 15, 9), pixel(*p, 15, 4)) << "the mark stands out from the square";
  }
  EXPECT_NE(disconnected(), connected());
  EXPECT_EQ(&window_icon(), &connected());
}

}  // namespace
}  // namespace zentor::shell::icons
