// One HTTP/1.1 request as the served page's parser hands it over, and one
// answer as the server writes it. Plain data: no sockets, no policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentor::shell::http {

struct Request {
  std::string method;
  std::string path;                                          // the target up to "?", as sent (no decoding)
  std::string query;                                         // after "?", without it; empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed
  std::string body;

  // The first value of the header (name in lower case), or empty.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The value of one query parameter, as sent (no percent-decoding).
  std::optional<std::string_view> query_param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent after `body` and counted in its length: a large answer kept in the
  // pieces it was built in, so that it goes out without being joined first.
  std::vector<std::string> more_body;

  // A plain-text answer.
  static Response text(int status, std::string body);
  // Status line, the headers, Content-Length and "Connection: close".
  std::string head() const;
  // The head and the whole body, joined.
  std::string serialise() const;
};

// ASCII lower case, as header names and tokens compare.
std::string lower(std::string_view text);
// Without the spaces and tabs around it (a field value's optional white space).
std::string_view trim(std::string_view text);

// The reason phrase of each status this server answers with ("Unknown" else).
std::string_view reason_phrase(int status);

}  // namespace zentor::shell::http
