/*
 * Polls the engine's local traffic endpoint and feeds the samples to hooks supplied by the caller.
 * One poll opens a fresh request, keeps the first body chunk, aborts the stream and parses a
 * single line. The loop repeats this on a fixed schedule, and a shared generation counter tells an
 * outdated loop to end.
 */
#include "core/traffic.hpp"

#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace zentor::core::traffic {
namespace {

constexpr std::string_view kTarget = "zentor_lib::commands::connection_unix";

// Global initialisation is not thread-safe in every libcurl build, so call_once makes concurrent
// first polls wait for one run.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct FirstChunk {
  CURL* curl = nullptr;
  std::string data;
  long status = 0;
  bool got = false;
};

// Returning 0 for a non-empty chunk makes curl stop with CURLE_WRITE_ERROR, which poll_traffic
// accepts when got is set. An empty call leaves got false.
size_t on_body(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* chunk = static_cast<FirstChunk*>(user);
  size_t n = size * nmemb;
  curl_easy_getinfo(chunk->curl, CURLINFO_RESPONSE_CODE, &chunk->status);
  if (n == 0) return 0;
  chunk->data.assign(ptr, n);
  chunk->got = true;
  return 0;  // the first chunk is all we read: abort the transfer here
}

std::atomic<std::uint64_t> g_generation{0};

}  // namespace

std::expected<TrafficResponse, std::string> parse_first_chunk(std::string_view chunk) {
  std::string text = utf8::lossy(chunk);
  auto nl = text.find('\n');
  // Anything after the first line feed is dropped, since a chunk may hold several samples. Without
  // a line feed the whole chunk is parsed.
  if (nl != std::string::npos) {
    text.resize(nl);
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return json::read_record<TrafficResponse>(text, [](const json::Ordered& doc) {
    const auto& obj = json::as_object(doc, "TrafficResponse");
    auto up = obj.find("up");
    if (up == obj.end()) json::missing_field("up");
    auto down = obj.find("down");
    if (down == obj.end()) json::missing_field("down");
    return TrafficResponse{json::as_uint<std::uint64_t>(*up, "u64"), json::as_uint<std::uint64_t>(*down, "u64")};
  });
}

std::expected<TrafficResponse, std::string> poll_traffic(std::uint16_t port, std::string_view secret) {
  ensure_curl_global();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(std::string("Failed to build HTTP client for traffic polling"));
  auto url = fmt::format("{}/traffic", fmt::format("http://127.0.0.1:{}", port));
  FirstChunk chunk;
  chunk.curl = curl;
  curl_slist* headers = nullptr;
  if (!secret.empty()) headers = curl_slist_append(headers, fmt::format("Authorization: Bearer {}", secret).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // direct: neither the system's nor an environment proxy
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kPollTimeout).count()));
  // Keeps libcurl from using signals for time-outs, which is unsafe in a multi-threaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &chunk);
  CURLcode rc = curl_easy_perform(curl);
  if (chunk.status == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &chunk.status);
  curl_easy_cleanup(curl);
  // curl does not copy the header list, so it is freed only after the transfer and the handle are
  // done.
  curl_slist_free_all(headers);

  // The deliberate abort counts as success only if a chunk arrived; other transfer errors are
  // returned as text.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && chunk.got)) {
    return std::unexpected(std::string(curl_easy_strerror(rc)));
  }
  if (chunk.status < 200 || chunk.status > 299) return std::unexpected(fmt::format("status {}", chunk.status));
  if (!chunk.got) return std::unexpected(std::string("empty body"));
  return parse_first_chunk(chunk.data);
}

// fetch_add returns the old value, so adding 1 yields the caller's own generation: the first
// caller gets 1.
std::uint64_t supersede_pollers() { return g_generation.fetch_add(1, std::memory_order_acq_rel) + 1; }

bool is_current_poller(std::uint64_t generation) { return g_generation.load(std::memory_order_acquire) == generation; }

void run_poller(std::uint64_t generation, const PollerHooks& hooks) {
  auto next_tick = clock().now();
  std::uint32_t failures = 0;
  for (;;) {
    auto now = clock().now();
    if (next_tick > now) clock().sleep_for(next_tick - now);
    // Advances from the schedule, not from the current time. If the poll due at 0 s ends at 3.2 s,
    // the ticks for 1, 2 and 3 s run without sleeping, and the next sleep lasts until 4 s.
    next_tick += kPollInterval;

    if (!is_current_poller(generation)) return;
    switch (hooks.state()) {
      case TickState::Stop: return;
      // A skipped tick also breaks a run of failures, so only failures within one connected
      // stretch add up. The continue applies to the outer loop.
      case TickState::Skip: failures = 0; continue;
      case TickState::Poll: break;
    }
    auto sample = hooks.poll();
    // Checked again because the poll may block for seconds, during which a newer poller can have
    // taken over.
    if (!is_current_poller(generation)) return;
    if (sample) {
      failures = 0;
      hooks.sample(*sample);
      continue;
    }
    if (++failures >= kMaxFailures) {
      log::error(kTarget, "Traffic poll failed 10 times in a row — sing-box likely dead");
      hooks.give_up();
      return;
    }
  }
}

}  // namespace zentor::core::traffic
