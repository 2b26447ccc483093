/*
 * Sends a blocking GET to the loopback control port through libcurl and keeps just the status of
 * the answer. Each call builds and frees its own handle, so calls share only the one-time library
 * set-up. check_clash_api folds transport failures and non-2xx answers into false.
 */
#include "core/health.hpp"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "core/ports.hpp"
#include "utils/http.hpp"

namespace zentor::core {
namespace {

// Must run before the first easy handle is made; concurrent first callers wait here until the
// set-up is done.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Headers are all a status check needs; a streaming body must not keep it open.
size_t discard_body(char*, size_t, size_t, void*) { return 0; }

}  // namespace

std::string status_display(long status) {
  if (auto reason = http::reason_phrase(status)) return fmt::format("{} {}", status, *reason);
  return fmt::format("{}", status);
}

std::expected<ControlApiAnswer, std::string> control_api_get(std::string_view path, std::chrono::milliseconds timeout) {
  ensure_curl_global();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(std::string("failed to create the HTTP client"));
  std::string url = fmt::format("http://127.0.0.1:{}{}", CLASH_API_PORT.load(), path);
  std::string auth = "Authorization: " + clash_api_authorization();
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty string, unlike an unset option, also overrides proxy variables in the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for time-outs, which would not suit calls from several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  CURLcode rc = curl_easy_perform(curl);
  // Stays 0 when no response arrived; the test below uses that to tell a refused body from a
  // failed request.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // libcurl uses the list during the transfer without copying it, so it is freed only afterwards.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // A body cut short on purpose still gave us the status line.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && status != 0)) {
    return std::unexpected(fmt::format("error sending request for url ({}): {}", url, curl_easy_strerror(rc)));
  }
  return ControlApiAnswer{status, status_display(status)};
}

bool check_clash_api() {
  auto answer = control_api_get("/configs", std::chrono::seconds(2));
  return answer && answer->ok();
}

}  // namespace zentor::core
