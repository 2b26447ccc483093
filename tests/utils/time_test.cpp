/*
 * Checks the text forms of two generated values: UTC timestamps with a fraction only as long as
 * needed, and random version 4 UUIDs. The timestamps are compared with fixed strings; the UUIDs
 * can only be checked for shape and for repeats.
 */
#include "utils/time.hpp"
#include "utils/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zentor {
namespace {

TEST(Rfc3339, FractionDigitsAsNeeded) {
  using namespace std::chrono;
  const sys_time<seconds> base = sys_days{year{2026} / 12 / 17} + hours(6) + minutes(10) + seconds(23);
  struct Case {
    system_clock::duration fraction;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest of these that loses nothing: 120 ms prints
  // .120, not .12, and 5 microseconds needs six digits.
  const Case cases[] = {
      {nanoseconds(0), "2026-12-17T06:10:23+00:00"},
      {milliseconds(120), "2026-12-17T06:10:23.120+00:00"},
      {milliseconds(1), "2026-12-17T06:10:23.001+00:00"},
      {microseconds(123456), "2026-12-17T06:10:23.123456+00:00"},
      {microseconds(5), "2026-12-17T06:10:23.000005+00:00"},
      {nanoseconds(123456789), "2026-12-17T06:10:23.123456789+00:00"},
      {nanoseconds(7), "2026-12-17T06:10:23.000000007+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(time::rfc3339_utc(base + c.fraction), c.text);
  EXPECT_EQ(time::rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

TEST(Uuid, Version4LowerCaseHyphenated) {
  auto well_formed = [](const std::string& id) {
    // The size test comes first so that the indexing after it stays in range. Position 19 holds
    // the variant, whose leading bits 10 allow only 8, 9, a or b.
    if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos)
      return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison catches both a missing hyphen and a misplaced one.
      if (dash != (id[i] == '-')) return false;
      if (!dash && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = uuid::new_v4();
    EXPECT_TRUE(well_formed(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace zentor
