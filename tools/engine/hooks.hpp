// Test hooks, read from the environment at start. All of them are ignored when
// the process runs with rights it was given by its file (file capabilities or a
// set-id bit: secure mode), so a privileged engine cannot be steered through them.
//
//   ZENTOR_ENGINE_ARGS_FILE=PATH          append every invocation's arguments
//                                         (without the program name) to PATH
//                                         as one JSON array line
//   ZENTOR_ENGINE_IGNORE_SIGTERM=1        keep running on SIGTERM (SIGINT and
//                                         SIGKILL still end the engine)
//   ZENTOR_ENGINE_CONFIGS_STATUS=CODE     answer GET "/configs" with this status
//   ZENTOR_ENGINE_API_DELAY_MS=N          open the control API N ms after each
//                                         start (connections are refused until then)
//   ZENTOR_ENGINE_API_RESPONSE_DELAY_MS=N hold every control-API answer N ms
//   ZENTOR_ENGINE_STDERR_FILE=PATH        after the first start, copy the lines of
//                                         PATH to standard error unchanged
//   ZENTOR_ENGINE_TUN_DEVICE=PATH         open PATH instead of /dev/net/tun
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace engine {

struct Hooks {
  std::string args_file;
  bool ignore_sigterm = false;
  std::optional<int> configs_status;
  int api_delay_ms = 0;
  int api_response_delay_ms = 0;
  std::string stderr_file;
  std::string tun_device = "/dev/net/tun";

  static Hooks from_environment(bool secure) {
    Hooks h;
    if (secure) return h;
    auto text = [](const char* name) -> std::string {
      const char* v = std::getenv(name);
      return v ? v : "";
    };
    auto number = [&](const char* name) -> std::optional<int> {
      auto v = text(name);
      if (v.empty()) return std::nullopt;
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || n < 0 || n > 3600000) return std::nullopt;
      return static_cast<int>(n);
    };
    h.args_file = text("ZENTOR_ENGINE_ARGS_FILE");
    auto ignore = text("ZENTOR_ENGINE_IGNORE_SIGTERM");
    h.ignore_sigterm = !ignore.empty() && ignore != "0";
    if (auto s = number("ZENTOR_ENGINE_CONFIGS_STATUS"); s && *s >= 100 && *s <= 599) h.configs_status = s;
    h.api_delay_ms = number("ZENTOR_ENGINE_API_DELAY_MS").value_or(0);
    h.api_response_delay_ms = number("ZENTOR_ENGINE_API_RESPONSE_DELAY_MS").value_or(0);
    h.stderr_file = text("ZENTOR_ENGINE_STDERR_FILE");
    if (auto dev = text("ZENTOR_ENGINE_TUN_DEVICE"); !dev.empty()) h.tun_device = dev;
    return h;
  }
};

}  // namespace engine
