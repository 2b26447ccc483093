// Random version-4 UUIDs in lower-case hyphenated form, the ids the program
// makes for servers, subscriptions and preset rules.
#pragma once

#include <string>

namespace zentor::uuid {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" (y one of 8, 9, a, b), from the
// kernel's random source.
std::string new_v4();

}  // namespace zentor::uuid
