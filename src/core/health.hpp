// Requests to the running engine's control API on 127.0.0.1:CLASH_API_PORT.
//
// Every request uses no proxy at all and carries the control API's bearer
// secret (core/ports.hpp). Callable from any thread; blocks for at most the
// given time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zentor::core {

struct ControlApiAnswer {
  long status = 0;      // the HTTP status code
  std::string display;  // the code and its reason phrase, as in "404 Not Found"
  bool ok() const { return status >= 200 && status <= 299; }
};

// One GET of `path` at the current control port with a whole-request time-out.
// Fails with the HTTP client's error text (a refused connection, a time-out);
// the body is not read beyond what arrives with the headers.
std::expected<ControlApiAnswer, std::string> control_api_get(std::string_view path, std::chrono::milliseconds timeout);

// One GET of "/configs" with a 2-second time-out: true on a 2xx answer; false
// on any other status or any failure. Logs nothing.
bool check_clash_api();

// "{code} {reason}" with the standard reason phrase ("404 Not Found"); the bare
// code when there is none.
std::string status_display(long status);

}  // namespace zentor::core
