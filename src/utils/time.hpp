// UTC times as the program writes them: RFC 3339 with the offset "+00:00"
// (never "Z") and a fraction of 3, 6 or 9 digits, as many as the sub-second
// part needs, none when it is zero. Used for the activity log, `added_at` of a
// server and `last_updated` of a subscription.
#pragma once

#include <chrono>
#include <string>

namespace zentor::time {

// "2026-12-17T06:10:23.123+00:00", "2026-12-17T06:10:23+00:00", ...
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// The current wall time of the process clock (zentor::clock()) in that form.
std::string now_rfc3339();

}  // namespace zentor::time
