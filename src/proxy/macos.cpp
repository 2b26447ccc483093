#include "proxy/macos.hpp"

#include <atomic>

#include <fmt/format.h>

#include "proxy/tool_runner.hpp"

namespace zentor::proxy::macos {
namespace {

std::atomic<ToolRunner*> g_runner{nullptr};

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

// Decodes the tool's bytes as UTF-8, replacing each invalid sequence with U+FFFD,
// so a broken byte can never reach a later argument list as is.
std::string lossy_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j < len && i + j < in.size(); ++j) {
      auto b = static_cast<unsigned char>(in[i + j]);
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (j == len) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += kReplacement;  // one replacement per maximal invalid prefix
      i += j;
    }
  }
  return out;
}

// Lines split at line feeds, a carriage return before a line feed dropped.
std::vector<std::string> lines_of(std::string_view output) {
  std::string text = lossy_utf8(output);
  std::vector<std::string> lines;
  size_t start = 0;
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

std::optional<std::string> output_of(const std::vector<std::string>& args) {
  auto result = runner().run(args);
  if (!result) return std::nullopt;
  return std::move(result->out);
}

}  // namespace

ToolRunner& runner() {
  if (auto* r = g_runner.load(std::memory_order_acquire)) return *r;
  return real_tool_runner();
}

void set_runner(ToolRunner* replacement) { g_runner.store(replacement, std::memory_order_release); }

std::expected<void, std::string> run_networksetup(std::string_view flag, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(flag);
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = runner().run(argv);
  if (!result) return std::unexpected(fmt::format("Failed to run networksetup: {}", result.error()));
  if (!result->success) {
    return std::unexpected(fmt::format("networksetup {} failed: {}", flag, trim(lossy_utf8(result->err))));
  }
  return {};
}

std::string primary_service_from_listing(std::string_view listing) {
  auto lines = lines_of(listing);
  std::vector<std::string> enabled;
  for (size_t i = 1; i < lines.size(); ++i) {  // the first line is the tool's header
    auto name = trim(lines[i]);
    if (name.empty() || name.front() == '*') continue;
    enabled.emplace_back(name);
  }
  for (const auto& name : enabled) {
    if (name == "Wi-Fi") return name;
  }
  if (!enabled.empty()) return enabled.front();
  return "Wi-Fi";
}

std::string get_primary_service() {
  auto out = output_of({"-listallnetworkservices"});
  if (!out) return "Wi-Fi";
  return primary_service_from_listing(*out);
}

std::optional<std::pair<std::string, std::string>> proxy_pair_from_output(std::string_view output) {
  std::optional<std::string> host, port;
  for (const auto& raw : lines_of(output)) {
    auto line = trim(raw);
    if (line.starts_with("Server:")) {
      host = std::string(trim(line.substr(7)));
    } else if (line.starts_with("Port:")) {
      port = std::string(trim(line.substr(5)));
    }
  }
  if (!host || !port || host->empty()) return std::nullopt;
  return std::pair{std::move(*host), std::move(*port)};
}

bool enabled_from_output(std::string_view output) {
  bool enabled = false;
  for (const auto& raw : lines_of(output)) {
    auto line = trim(raw);
    if (!line.starts_with("Enabled:")) continue;
    auto value = trim(line.substr(8));
    enabled = value == "Yes" || value == "yes" || value == "1";
  }
  return enabled;
}

bool is_proxy_enabled(const std::string& service, std::string_view kind) {
  auto out = output_of({fmt::format("-{}", kind), service});
  return out && enabled_from_output(*out);
}

std::optional<std::pair<std::string, std::string>> read_proxy_settings(const std::string& service,
                                                                       std::string_view kind) {
  auto out = output_of({fmt::format("-{}", kind), service});
  if (!out) return std::nullopt;
  return proxy_pair_from_output(*out);
}

std::optional<OriginalProxySettings> get_current_proxy() {
  auto service = get_primary_service();
  bool web = is_proxy_enabled(service, "getwebproxy");
  bool socks = is_proxy_enabled(service, "getsocksfirewallproxy");
  if (!web && !socks) return std::nullopt;
  OriginalProxySettings found;
  if (web) {
    if (auto pair = read_proxy_settings(service, "getwebproxy")) {
      found.http_host = std::move(pair->first);
      found.http_port = std::move(pair->second);
    }
  }
  if (socks) {
    if (auto pair = read_proxy_settings(service, "getsocksfirewallproxy")) {
      found.socks_host = std::move(pair->first);
      found.socks_port = std::move(pair->second);
    }
  }
  return found;
}

std::expected<void, std::string> set_proxy(const std::string& host, std::uint16_t http_port,
                                           std::uint16_t socks_port) {
  auto service = get_primary_service();
  auto http = std::to_string(http_port);
  auto socks = std::to_string(socks_port);
  const std::pair<std::string_view, std::vector<std::string>> steps[] = {
      {"-setwebproxy", {service, host, http}},
      {"-setwebproxystate", {service, "on"}},
      {"-setsecurewebproxy", {service, host, http}},
      {"-setsecurewebproxystate", {service, "on"}},
      {"-setsocksfirewallproxy", {service, host, socks}},
      {"-setsocksfirewallproxystate", {service, "on"}},
  };
  for (const auto& [flag, args] : steps) {
    if (auto r = run_networksetup(flag, args); !r) return r;
  }
  return {};
}

std::expected<void, std::string> clear_proxy() {
  auto service = get_primary_service();
  for (std::string_view flag : {"-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate"}) {
    if (auto r = run_networksetup(flag, {service, "off"}); !r) return r;
  }
  return {};
}

}  // namespace zentor::proxy::macos
