/*
 * Times an HTTP GET made through a SOCKS5 listener on the loopback address, using libcurl's easy
 * interface. Each call builds its own handle, applies the options, runs the blocking transfer and
 * turns the outcome into milliseconds or an error text. The write callback and url_test share an
 * Exchange record, which tells a deliberate stop at the first body byte from a real write failure.
 */
#include "server/url_test.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "utils/http.hpp"

namespace zentor::server::url_test {
namespace {

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  bool body_started = false;
};

// The body is not wanted: the first byte of it ends the transfer.
size_t stop_at_body(char*, size_t, size_t, void* user) {
  // Accepting fewer bytes than were offered makes libcurl abort with CURLE_WRITE_ERROR, so the
  // flag is set first to mark that abort as expected.
  static_cast<Exchange*>(user)->body_started = true;
  return 0;
}

}  // namespace

std::string target(std::string_view given) { return given.empty() ? std::string(kDefaultTarget) : std::string(given); }

std::string status_text(long code) {
  return fmt::format("{:03} {}", code, http::reason_phrase(code).value_or("<unknown status code>"));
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
  // Starts empty so that the error path can tell whether libcurl wrote a specific message or the
  // generic text is needed.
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
  // All options have been applied by now; the first failure in array order is the one reported.
  for (CURLcode rc : setup) {
    if (rc != CURLE_OK) return std::unexpected(fmt::format("Failed to build HTTP client: {}", curl_easy_strerror(rc)));
  }

  // With a fresh handle the time includes connecting, the proxy handshake and any redirects; 12.9
  // ms is returned as 12.
  const auto start = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(h);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A 200 with a body ends in CURLE_WRITE_ERROR with body_started set and passes; a 204 has no
  // body and ends in CURLE_OK.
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
