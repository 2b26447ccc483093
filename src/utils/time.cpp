/*
 * Splits a time point into its UTC day, time of day and sub-second rest and prints them with the
 * shortest of three fraction widths that loses nothing; now_rfc3339 feeds it the process clock.
 */
#include "utils/time.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "utils/clock.hpp"

namespace zentor::time {

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(when);
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one second
  // before the epoch is 1969-12-31 at 23:59:59.
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  auto since_midnight = ns - day;
  auto secs = floor<seconds>(since_midnight);
  hh_mm_ss<seconds> hms{secs};
  auto frac = static_cast<std::int64_t>((since_midnight - secs).count());

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    // 123'000'000 ns gives ".123", while 123'400'000 ns needs ".123400".
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06}", frac / 1'000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return rfc3339_utc(clock().wall_now()); }

}  // namespace zentor::time
