#include "server/url_test.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace zentor::server::url_test {
namespace {

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex& target_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::string& target_value() {
  static auto* t = new std::string(kDefaultTarget);
  return *t;
}

struct Exchange {
  bool body_started = false;
};

// The body is not wanted: the first byte of it ends the transfer.
size_t stop_at_body(char*, size_t, size_t, void* user) {
  static_cast<Exchange*>(user)->body_started = true;
  return 0;
}

const char* reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

}  // namespace

std::string target() {
  std::lock_guard lock(target_mutex());
  return target_value();
}

void set_target(std::string url) {
  std::lock_guard lock(target_mutex());
  target_value() = url.empty() ? std::string(kDefaultTarget) : std::move(url);
}

std::string status_text(long code) {
  const char* reason = reason_phrase(code);
  return fmt::format("{:03} {}", code, reason != nullptr ? reason : "<unknown status code>");
}

std::expected<std::uint64_t, std::string> url_test(const std::string& target, std::uint64_t timeout_ms,
                                                   std::uint16_t proxy_port) {
  ensure_curl_global();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("Failed to build HTTP client: cannot create a transfer handle");
  CURL* h = curl.get();

  const std::string proxy = fmt::format("socks5://127.0.0.1:{}", proxy_port);
  if (CURLcode rc = curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()); rc != CURLE_OK) {
    return std::unexpected(fmt::format("Failed to create SOCKS5 proxy: {}", curl_easy_strerror(rc)));
  }
  Exchange exchange;
  char detail[CURL_ERROR_SIZE] = {};
  const CURLcode setup[] = {
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail),
      curl_easy_setopt(h, CURLOPT_NOPROXY, ""),  // every host through the proxy, whatever the environment says
      curl_easy_setopt(h, CURLOPT_URL, target.c_str()),
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L),
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L),
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms)),
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stop_at_body),
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange),
  };
  for (CURLcode rc : setup) {
    if (rc != CURLE_OK) return std::unexpected(fmt::format("Failed to build HTTP client: {}", curl_easy_strerror(rc)));
  }

  const auto start = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(h);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && exchange.body_started)) {
    return std::unexpected(
        fmt::format("URL test request failed: {}", detail[0] != '\0' ? detail : curl_easy_strerror(rc)));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) return std::unexpected(fmt::format("HTTP {}", status_text(code)));
  return static_cast<std::uint64_t>(elapsed.count());
}

}  // namespace zentor::server::url_test
