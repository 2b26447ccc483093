/*
 * Drives `networksetup` through the ToolRunner it is handed and parses the text it prints. Reads
 * go through output_of and then through parsers that run no tool, so those work on any captured
 * text. Changes go through run_networksetup, which also demands a successful exit and puts
 * standard error into the message. The network service is picked before any proxy call, because
 * each proxy flag takes it as its first argument. Nothing is kept between calls.
 */
#include "proxy/macos.hpp"

#include <fmt/format.h>

#include "proxy/tool_runner.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zentor::proxy::macos {
namespace {

// Lines split at line feeds, a carriage return before a line feed dropped.
std::vector<std::string> lines_of(std::string_view output) {
  std::string text = utf8::lossy(output);
  std::vector<std::string> lines;
  size_t start = 0;
  // Traced: "A\r\nB" gives "A" and "B". For "A\n" the start ends up equal to the size, nothing
  // more is found and no empty last line is added. Empty lines in the middle are kept, so line
  // positions stay true to the output.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  return lines;
}

// Drops the error text and ignores the exit status: a run that started but failed still hands its
// standard output to the parsers, which fall back to their defaults when the expected lines are
// absent.
std::optional<std::string> output_of(ToolRunner& tools, const std::vector<std::string>& args) {
  auto result = tools.run(args);
  if (!result) return std::nullopt;
  return std::move(result->out);
}

}  // namespace

ToolRunner& runner(ToolRunner* given) { return given != nullptr ? *given : real_tool_runner(); }

std::expected<void, std::string> run_networksetup(ToolRunner& tools, std::string_view flag,
                                                  const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(flag);
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = tools.run(argv);
  if (!result) return std::unexpected(fmt::format("Failed to run networksetup: {}", result.error()));
  if (!result->success) {
    return std::unexpected(fmt::format("networksetup {} failed: {}", flag, text::trim(utf8::lossy(result->err))));
  }
  return {};
}

// A leading asterisk marks a disabled service and is skipped. Example: a header, "*Ethernet", "USB
// LAN" and "Wi-Fi" give "Wi-Fi"; without the last line the result is "USB LAN", and with the
// header alone it is the fixed "Wi-Fi".
std::string primary_service_from_listing(std::string_view listing) {
  auto lines = lines_of(listing);
  std::vector<std::string> enabled;
  for (size_t i = 1; i < lines.size(); ++i) {  // the first line is the tool's header
    auto name = text::trim(lines[i]);
    if (name.empty() || name.front() == '*') continue;
    enabled.emplace_back(name);
  }
  for (const auto& name : enabled) {
    if (name == "Wi-Fi") return name;
  }
  if (!enabled.empty()) return enabled.front();
  return "Wi-Fi";
}

std::string get_primary_service(ToolRunner& tools) {
  auto out = output_of(tools, {"-listallnetworkservices"});
  if (!out) return "Wi-Fi";
  return primary_service_from_listing(*out);
}

std::optional<std::pair<std::string, std::string>> proxy_pair_from_output(std::string_view output) {
  std::optional<std::string> host, port;
  for (const auto& raw : lines_of(output)) {
    auto line = text::trim(raw);
    if (line.starts_with("Server:")) {
      host = std::string(text::trim(line.substr(7)));
    } else if (line.starts_with("Port:")) {
      port = std::string(text::trim(line.substr(5)));
    }
  }
  if (!host || !port || host->empty()) return std::nullopt;
  return std::pair{std::move(*host), std::move(*port)};
}

bool enabled_from_output(std::string_view output) {
  bool enabled = false;
  for (const auto& raw : lines_of(output)) {
    auto line = text::trim(raw);
    // The label must open the line. The tool also prints "Authenticated Proxy Enabled: 0", and a
    // search anywhere in the line would let that later line overwrite the real answer.
    if (!line.starts_with("Enabled:")) continue;
    auto value = text::trim(line.substr(8));
    enabled = value == "Yes" || value == "yes" || value == "1";
  }
  return enabled;
}

bool is_proxy_enabled(ToolRunner& tools, const std::string& service, std::string_view kind) {
  auto out = output_of(tools, {fmt::format("-{}", kind), service});
  return out && enabled_from_output(*out);
}

std::optional<std::pair<std::string, std::string>> read_proxy_settings(ToolRunner& tools, const std::string& service,
                                                                       std::string_view kind) {
  auto out = output_of(tools, {fmt::format("-{}", kind), service});
  if (!out) return std::nullopt;
  return proxy_pair_from_output(*out);
}

// The service is picked once so that all reads concern the same one. A kind that is on but yields
// no usable pair leaves its fields empty, so a result may be present with no host in it.
std::optional<OriginalProxySettings> get_current_proxy(ToolRunner& tools) {
  auto service = get_primary_service(tools);
  bool web = is_proxy_enabled(tools, service, "getwebproxy");
  bool socks = is_proxy_enabled(tools, service, "getsocksfirewallproxy");
  if (!web && !socks) return std::nullopt;
  OriginalProxySettings found;
  if (web) {
    if (auto pair = read_proxy_settings(tools, service, "getwebproxy")) {
      found.http_host = std::move(pair->first);
      found.http_port = std::move(pair->second);
    }
  }
  if (socks) {
    if (auto pair = read_proxy_settings(tools, service, "getsocksfirewallproxy")) {
      found.socks_host = std::move(pair->first);
      found.socks_port = std::move(pair->second);
    }
  }
  return found;
}

std::expected<void, std::string> set_proxy(ToolRunner& tools, const std::string& host, std::uint16_t http_port,
                                           std::uint16_t socks_port) {
  return set_proxy_on(tools, get_primary_service(tools), host, http_port, socks_port);
}

std::expected<void, std::string> set_proxy_on(ToolRunner& tools, const std::string& service, const std::string& host,
                                              std::uint16_t http_port, std::uint16_t socks_port) {
  auto http = std::to_string(http_port);
  auto socks = std::to_string(socks_port);
  // Each kind gets its address before it is switched on, and the order decides what a failure
  // leaves behind. If the third step fails, web is already on with the new address while the
  // secure web and SOCKS steps have not succeeded or not run.
  const std::pair<std::string_view, std::vector<std::string>> steps[] = {
      {"-setwebproxy", {service, host, http}},
      {"-setwebproxystate", {service, "on"}},
      {"-setsecurewebproxy", {service, host, http}},
      {"-setsecurewebproxystate", {service, "on"}},
      {"-setsocksfirewallproxy", {service, host, socks}},
      {"-setsocksfirewallproxystate", {service, "on"}},
  };
  for (const auto& [flag, args] : steps) {
    if (auto r = run_networksetup(tools, flag, args); !r) return r;
  }
  return {};
}

std::expected<void, std::string> clear_proxy(ToolRunner& tools) {
  return clear_proxy_on(tools, get_primary_service(tools));
}

// Only the state flags are sent, so no host or port is needed. Taking the service as an argument
// lets a caller switch off the one it changed earlier, even if another is primary by now.
std::expected<void, std::string> clear_proxy_on(ToolRunner& tools, const std::string& service) {
  for (std::string_view flag : {"-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate"}) {
    if (auto r = run_networksetup(tools, flag, {service, "off"}); !r) return r;
  }
  return {};
}

}  // namespace zentor::proxy::macos
