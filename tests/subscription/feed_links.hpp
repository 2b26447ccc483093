// Feed text for the subscription tests.
#pragma once

#include <string>

#include <fmt/format.h>

namespace zentor::testing {

// One Trojan link a line: "trojan://pw{i}@s{i}.example:443#S{i}" for i in
// [from, from + count), so server i has the name "S{i}".
inline std::string trojan_links(int from, int count) {
  std::string text;
  for (int i = from; i < from + count; ++i) text += fmt::format("trojan://pw{0}@s{0}.example:443#S{0}\n", i);
  return text;
}

}  // namespace zentor::testing
