/*
 * Runs one GET exchange over a single libcurl handle, taking redirects one hop at a time instead
 * of leaving them to libcurl. perform configures the handle once, then loops: each hop resets the
 * per-hop part of a shared Exchange, sets URL, pins, remaining time and credentials, and
 * transfers. During the transfer libcurl calls on_open_socket, on_header and on_body, which record
 * what they find in the Exchange and can cut the transfer short. perform therefore reads the
 * Exchange before libcurl's result code, since a deliberate stop shows up there as an error too.
 */
#include "utils/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "utils/text.hpp"

namespace zentor::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

void ensure_curl_global() {
  static std::once_flag once;
  // Concurrent first requests wait here for one initialisation, because curl_global_init is not
  // thread-safe in every libcurl build.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds only A to Z, whatever the locale. The four-iterator std::equal is false for different
// lengths, so "content" does not match "content-length".
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The back also loses CR and LF, because libcurl hands over header lines with their line end.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Other 3xx codes, such as 304, count as final responses even when they carry a Location.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL as sent: without user information (that goes as Basic authorisation).
std::string without_credentials(url::Url u) {
  u.username.clear();
  u.password.clear();
  return u.href();
}

// The URL as descriptions show it: scheme, host and port only. Feed addresses
// carry access tokens in their user information, path and query, and
// descriptions reach the user and the log.
std::string shown_url(const url::Url& u) { return fmt::format("{}://{}", u.scheme, u.host_port()); }

// Makes a URL without a port comparable with one that spells out its scheme's default port; a
// scheme without a known default gives 0.
std::uint16_t effective_port(const url::Url& u) {
  if (u.port) return *u.port;
  return url::default_port(u.scheme).value_or(0);
}

struct Credentials {
  std::string user;
  std::string password;
};

// A user name alone is enough; the password is then empty. Both are decoded because a URL holds
// them percent-encoded while libcurl's user name and password options take plain text.
std::optional<Credentials> credentials_of(const url::Url& u) {
  if (u.username.empty() && u.password.empty()) return std::nullopt;
  return Credentials{text::percent_decode_keep_plus(u.username), text::percent_decode_keep_plus(u.password)};
}

// Repeated headers must agree as numbers: "5" and "05" give 5, "5" and "6" give none. One
// malformed value discards the result as well. Without a length, end_of_head cannot test the cap
// and on_body alone enforces it.
std::optional<std::uint64_t> declared_length(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::optional<std::uint64_t> found;
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "content-length")) continue;
    // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so stoull below
    // cannot throw.
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::uint64_t n = std::stoull(value);
    if (found && *found != n) return std::nullopt;
    found = n;
  }
  return found;
}

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
  const Request* request = nullptr;
  std::string current_url;
  std::string shown_url;  // current_url as descriptions show it

  // Per hop.
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> redirect_location;
  long redirect_status = 0;

  bool head_delivered = false;
  std::optional<Error> abort;
  std::optional<std::string> refused_address;
  Response response;

  // Leaves head_delivered and abort alone: perform starts another hop only after a redirect, and
  // end_of_head returns for a redirect before setting either.
  void start_hop() {
    status = 0;
    headers.clear();
    redirect_location.reset();
    redirect_status = 0;
  }
};

long parse_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 404"
  auto space = line.find(' ');
  // For "HTTP/2 404" the space is at 6, so ten characters are needed and present, and indexes 7 to
  // 9 build 4, 40, 404. A malformed line gives 0, which is neither an interim nor a redirect
  // status.
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// Returns false to end the transfer.
bool end_of_head(Exchange& ex) {
  const Request& req = *ex.request;
  if (ex.status >= 100 && ex.status < 200) {  // an interim answer; the real one follows
    ex.start_hop();
    return true;
  }
  // A redirect status without a Location header falls through and becomes the final response. Of
  // several Location headers the first one wins.
  if (req.redirects && is_redirect_status(ex.status)) {
    for (const auto& [name, value] : ex.headers) {
      if (iequals(name, "location")) {
        ex.redirect_location = value;
        ex.redirect_status = ex.status;
        return false;  // the redirect's own body is not wanted
      }
    }
  }
  ResponseHead head;
  head.status = ex.status;
  head.url = ex.current_url;
  head.headers = ex.headers;
  head.content_length = declared_length(ex.headers);
  // The caller's check comes before the cap test, so a response that fails both is reported as
  // Rejected.
  if (req.on_head) {
    if (auto verdict = req.on_head(head); !verdict) {
      ex.abort = Error{Error::Kind::Rejected, verdict.error()};
      return false;
    }
  }
  // A length equal to the cap passes: with a cap of 100, 100 goes on and 101 is refused.
  if (req.max_body_bytes && head.content_length && *head.content_length > *req.max_body_bytes) {
    Error e{Error::Kind::DeclaredTooLarge,
            fmt::format("declared length {} exceeds the cap of {} bytes", *head.content_length, *req.max_body_bytes)};
    e.declared = *head.content_length;
    e.cap = *req.max_body_bytes;
    ex.abort = std::move(e);
    return false;
  }
  ex.response.head = std::move(head);
  ex.response.body.reserve(req.initial_body_capacity);
  // From here on_header ignores further lines and on_body accepts data.
  ex.head_delivered = true;
  return true;
}

// Receives one complete header line per call. A return value other than n makes libcurl fail the
// transfer, which is how a false from end_of_head stops it.
size_t on_header(char* ptr, size_t size, size_t nmemb, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * nmemb;
  if (ex.head_delivered) return n;  // trailers
  std::string_view line(ptr, n);
  if (line.starts_with("HTTP/")) {
    // A new status line opens a new header block, so whatever an earlier block of the same
    // transfer left behind must not mix with it.
    ex.start_hop();
    ex.status = parse_status_line(line);
    return n;
  }
  if (line == "\r\n" || line == "\n") return end_of_head(ex) ? n : 0;
  auto colon = line.find(':');
  // Splits at the first colon, so the colons inside a Location URL stay in the value. A line
  // without a colon is dropped.
  if (colon != std::string_view::npos) {
    ex.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                            std::string(trim_ows(line.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* ptr, size_t size, size_t nmemb, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * nmemb;
  if (!ex.head_delivered) return 0;
  const auto& cap = ex.request->max_body_bytes;
  const std::uint64_t held = ex.response.body.size();
  // Tested before appending, so the buffer never outgrows the cap: with a cap of 10 and 8 bytes
  // held, a piece of 3 is refused whole and buffered reports 8.
  if (cap && held + n > *cap) {
    Error e{Error::Kind::BodyTooLarge,
            fmt::format("body exceeds the cap of {} bytes ({} bytes already buffered)", *cap, held)};
    e.cap = *cap;
    e.buffered = held;
    ex.abort = std::move(e);
    return 0;
  }
  ex.response.body.append(ptr, n);
  return n;
}

// Runs for each new socket, before it connects. When a proxy is in use, the address seen here is
// the proxy's, not the target's.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& ex = *static_cast<Exchange*>(user);
  if (ex.request->allow_connect) {
    auto ip = net::IpAddress::from_sockaddr(&address->addr);
    // An address that cannot be converted is refused as well, since the guard has nothing to
    // judge. The refusal is noted for describe_failure, because libcurl itself sees only a socket
    // that could not be opened.
    if (!ip || !ex.request->allow_connect(*ip)) {
      ex.refused_address = ip ? ip->to_string() : std::string("an address of an unknown family");
      return CURL_SOCKET_BAD;
    }
  }
  // Setting close-on-exec in the creating call leaves no gap in which another thread's fork and
  // exec could inherit the socket.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Writes an entry in the form CURLOPT_RESOLVE expects, such as "h:443:a,b" for two addresses.
// perform skips pins without addresses, which would leave nothing after the last colon.
std::string pin_entry(const Pin& pin) {
  std::string addresses;
  for (const auto& a : pin.addresses) {
    if (!addresses.empty()) addresses += ',';
    addresses += a.to_url_host();
  }
  return fmt::format("{}:{}:{}", pin.host, pin.port, addresses);
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using ListPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The list owns copies of the lines, so the vector may go away afterwards. No lines give a null
// list, the same as a failed allocation.
ListPtr make_list(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    // A failed append leaves the old list untouched, so it has to be freed here.
    if (next == nullptr) {
      curl_slist_free_all(list);
      return ListPtr(nullptr, curl_slist_free_all);
    }
    list = next;
  }
  return ListPtr(list, curl_slist_free_all);
}

Error setup_error(std::string what) { return Error{Error::Kind::Setup, std::move(what)}; }

// The options that stay the same for every hop.
std::expected<void, Error> configure(CURL* h, Exchange& ex, char* error_buffer, curl_slist* headers) {
  // libcurl copies string options but keeps plain pointers to ex, error_buffer and the header
  // list, so these must stay in place during every transfer on the handle.
  const Request& req = *ex.request;
  // FOLLOWLOCATION is off so that perform can put each redirect to the policy. CONNECT headers are
  // suppressed so that a proxy's answer to the tunnel request is not taken for the server's head.
  // NOSIGNAL keeps libcurl from using signals, which matters when several threads run transfers.
  std::vector<CURLcode> rcs = {
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer),
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header),
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex),
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body),
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex),
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket),
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex),
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers),
  };
  if (!req.user_agent.empty()) rcs.push_back(curl_easy_setopt(h, CURLOPT_USERAGENT, req.user_agent.c_str()));
  switch (req.proxy.mode) {
    // With no proxy option set, libcurl reads the proxy environment variables itself.
    case Proxy::Mode::Environment: break;
    case Proxy::Mode::None:
      rcs.push_back(curl_easy_setopt(h, CURLOPT_PROXY, ""));
      rcs.push_back(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
      break;
    case Proxy::Mode::Url:
      rcs.push_back(curl_easy_setopt(h, CURLOPT_PROXY, req.proxy.url.c_str()));
      rcs.push_back(curl_easy_setopt(h, CURLOPT_NOPROXY, ""));
      break;
  }
  for (CURLcode rc : rcs) {
    if (rc != CURLE_OK) return std::unexpected(setup_error(curl_easy_strerror(rc)));
  }
  return {};
}

std::string describe_failure(CURLcode rc, const char* error_buffer, const Exchange& ex) {
  // The guard's refusal comes first because it names the real cause. libcurl does not fill the
  // buffer for every failure, hence the generic text as a fallback.
  if (ex.refused_address) return fmt::format("connection to {} is not allowed", *ex.refused_address);
  return error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
}

}  // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

RedirectPolicy follow_up_to(std::size_t max) {
  return [max](const RedirectStep& step) -> std::expected<RedirectAllow, std::string> {
    // With max 2, steps 1 and 2 pass and step 3 is refused; with max 0 the first one is. The count
    // is tested before the target, so an invalid URL beyond the limit still reports the limit.
    if (step.number > max) return std::unexpected(fmt::format("too many redirects (max {})", max));
    if (!step.target) return std::unexpected(fmt::format("redirect URL invalid: {}", step.target.error()));
    return RedirectAllow{};
  };
}

std::expected<Response, Error> perform(const Request& request) {
  ensure_curl_global();
  // Computed once, so all hops draw on the same time budget.
  const auto deadline = SteadyClock::now() + request.timeout;

  auto first = url::parse(request.url);
  if (!first) return std::unexpected(Error{Error::Kind::Request, fmt::format("invalid URL: {}", first.error())});
  url::Url current = *first;
  std::optional<Credentials> auth = request.basic_auth_from_url ? credentials_of(current) : std::nullopt;

  CurlPtr curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(setup_error("cannot create a transfer handle"));
  CURL* h = curl.get();

  ListPtr headers = make_list(request.headers);
  // A null list is normal when no headers were asked for, so it signals a failure only when there
  // were some.
  if (!request.headers.empty() && !headers) return std::unexpected(setup_error("out of memory"));
  Exchange ex;
  ex.request = &request;
  char error_buffer[CURL_ERROR_SIZE] = {};
  if (auto ok = configure(h, ex, error_buffer, headers.get()); !ok) return std::unexpected(ok.error());

  std::vector<Pin> pins = request.pins;
  ListPtr resolve(nullptr, curl_slist_free_all);
  std::size_t redirects = 0;
  for (;;) {
    // Credentials leave the URL even when basic_auth_from_url is off; in that case they are not
    // sent at all.
    ex.current_url = without_credentials(current);
    ex.shown_url = shown_url(current);
    ex.start_hop();
    // Clears the previous hop's text, which describe_failure could otherwise report for this one.
    error_buffer[0] = '\0';

    std::vector<std::string> entries;
    for (const auto& pin : pins) {
      if (!pin.addresses.empty()) entries.push_back(pin_entry(pin));
    }
    // Rebuilt for each hop, because a redirect policy may have added pins. The owner lives outside
    // the loop since libcurl reads the list during the transfer.
    resolve = make_list(entries);
    long timeout_ms = 0;
    if (request.timeout.count() > 0) {
      // Rounds up, so 0.4 ms left becomes 1 and not 0, which libcurl takes as no time-out. A
      // used-up budget must end the exchange here for the same reason.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) {
        return std::unexpected(
            Error{Error::Kind::Request,
                  fmt::format("error sending request for url ({}): operation timed out", ex.shown_url)});
      }
      // The ceiling of 2^30 ms, about 12 days, keeps the value within a 32-bit long.
      timeout_ms = static_cast<long>(std::min<long long>(left, 1LL << 30));
    }
    // A null user name and password clear what the previous hop set on the reused handle, so
    // credentials dropped at a redirect do not linger.
    const CURLcode hop_rcs[] = {
        curl_easy_setopt(h, CURLOPT_URL, ex.current_url.c_str()),
        curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get()),
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms),
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)),
        curl_easy_setopt(h, CURLOPT_USERNAME, auth ? auth->user.c_str() : nullptr),
        curl_easy_setopt(h, CURLOPT_PASSWORD, auth ? auth->password.c_str() : nullptr),
    };
    for (CURLcode rc : hop_rcs) {
      if (rc != CURLE_OK) return std::unexpected(setup_error(curl_easy_strerror(rc)));
    }

    const CURLcode rc = curl_easy_perform(h);
    // Comes before the rc test: a callback's stop reaches rc only as a general write error, which
    // would hide the recorded reason.
    if (ex.abort) return std::unexpected(*ex.abort);

    if (ex.redirect_location) {
      RedirectStep step;
      step.number = ++redirects;
      step.status = ex.redirect_status;
      step.from = ex.current_url;
      step.location = *ex.redirect_location;
      // Resolves a relative Location against the hop that sent it. A parse failure is not fatal
      // yet, so the policy sees the step and can word the refusal.
      auto target = url::parse(step.location, &current);
      step.target = target ? std::expected<url::Url, std::string>(*target)
                           : std::expected<url::Url, std::string>(std::unexpected(target.error()));
      auto verdict = request.redirects(step);
      // A policy may allow a step without looking at its target. This turns that into a refusal
      // before the code below dereferences target.
      if (verdict && !target) verdict = std::unexpected(fmt::format("redirect URL invalid: {}", target.error()));
      if (!verdict) {
        std::string shown = target ? shown_url(*target) : std::string("an invalid address");
        return std::unexpected(Error{Error::Kind::Request,
                                     fmt::format("error following redirect for url ({}): {}", shown, verdict.error())});
      }
      // Pins add up: those of the request and of earlier redirects stay in force for later hops.
      for (auto& pin : verdict->pins) pins.push_back(std::move(pin));
      // Credentials go along only to the same host and port, unless the target names its own.
      if (auto own = credentials_of(*target); own && request.basic_auth_from_url) {
        auth = std::move(own);
      } else if (target->host != current.host || effective_port(*target) != effective_port(current)) {
        // Once dropped, the credentials do not return when a later redirect leads back to the
        // first host.
        auth.reset();
      }
      // Has to come last, because the host and port comparison needs both URLs.
      current = std::move(*target);
      continue;
    }

    if (rc != CURLE_OK) {
      // The same time-out is a Request error before the head is complete and a BodyRead error
      // after it. Body bytes received so far are discarded with the Exchange.
      if (ex.head_delivered) {
        return std::unexpected(Error{
            Error::Kind::BodyRead,
            fmt::format("error reading body from url ({}): {}", ex.shown_url, describe_failure(rc, error_buffer, ex))});
      }
      return std::unexpected(Error{
          Error::Kind::Request,
          fmt::format("error sending request for url ({}): {}", ex.shown_url, describe_failure(rc, error_buffer, ex))});
    }
    if (!ex.head_delivered) {
      return std::unexpected(
          Error{Error::Kind::Request, fmt::format("error sending request for url ({}): no response", ex.shown_url)});
    }
    // The response is a member of ex, so without the move the return would copy the whole body.
    return std::move(ex.response);
  }
}

// Codes in the gaps, such as 306 or 419, give none, so callers need a fallback. The views point at
// string literals and stay valid for the whole run.
std::optional<std::string_view> reason_phrase(long code) {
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
    default: return std::nullopt;
  }
}

}  // namespace zentor::http
