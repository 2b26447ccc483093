// The real runner of `networksetup`: the stand-in beside the program's own
// executable first, then the first `networksetup` on PATH.
#pragma once

#include "proxy/macos.hpp"

namespace zentor::proxy::macos {

ToolRunner& real_tool_runner();

}  // namespace zentor::proxy::macos
