/*
 * Holds the request and response data and the text rules around them. Lookups on a Request scan
 * its stored pairs in order and return views into its strings, so a result is valid only while the
 * request stays alive and unchanged. A Response is turned into wire text by head, which serialise
 * extends with the body for callers that want a single string.
 */
#include "shell/http/message.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace zentor::shell::http {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above ASCII would be as plain char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The comparison is exact: a name passed with capitals doesn't match the lower-case names
    // stored by the parser.
    if (n == name) return v;
  }
  return {};
}

bool Request::has_header(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return h.first == name; });
}

std::optional<std::string_view> Request::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    // The first match wins. For "a=1&b&a=2", "a" gives "1", "b" gives an empty value since it has
    // no "=", and "c" gives nullopt, so present but empty differs from absent.
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
  }
  return std::nullopt;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

std::string Response::head() const {
  std::size_t length = body.size();
  for (const auto& part : more_body) length += part.size();
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
  for (const auto& [n, v] : headers) out += fmt::format("{}: {}\r\n", n, v);
  // The length counts body and more_body together, since the client reads exactly that many bytes.
  // Both fields are added whatever headers holds.
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", length);
  return out;
}

std::string Response::serialise() const {
  std::string out = head() + body;
  for (const auto& part : more_body) out += part;
  return out;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace zentor::shell::http
