// An incremental parser of one HTTP/1.1 request, from the bytes a client sent
// to a Request or the status to refuse it with. No sockets and no clock: the
// caller feeds whatever arrived and keeps the deadlines.
//
// What it takes (origin-form requests of a browser, nothing more):
//   - request line "METHOD SP /target SP HTTP/1.1" (or HTTP/1.0), single
//     spaces, a token method, a target of visible ASCII beginning with "/"
//     but not "//";
//   - header fields "name: value", a token name right before the colon, no
//     control characters other than tab in the value, every line ended by
//     CRLF (a bare CR or LF is refused, and so is a folded line);
//   - one Host (required for HTTP/1.1), at most one Content-Length of digits.
// Refusals: 400 for anything malformed or ambiguous (a second Host or
// Content-Length, Transfer-Encoding beside Content-Length); 431 for a head
// longer than the limit; 413 for a declared body over the limit; 411 for a
// POST, PUT or PATCH without Content-Length; 501 for any Transfer-Encoding
// (the page never sends a chunked body).
//
// The body is exactly Content-Length bytes; bytes after it (a pipelined second
// request) are ignored, since the server answers one request per connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shell/http/message.hpp"

namespace zentor::shell::http {

struct ParserLimits {
  std::size_t max_head = 16 * 1024;    // request line and fields, without the empty line
  std::size_t max_body = 1024 * 1024;  // declared Content-Length
};

class RequestParser {
 public:
  enum class Progress { NeedMore, Complete, Failed };

  explicit RequestParser(ParserLimits limits = {});

  // Takes the next bytes. Once the request is complete or refused, further
  // bytes change nothing.
  Progress feed(std::string_view bytes);
  Progress progress() const { return progress_; }

  // Whether any byte has arrived.
  bool started() const { return started_; }
  // Whether the head has been read and accepted: request() then holds the
  // method, target and fields (the body may still be arriving).
  bool head_complete() const { return head_done_; }
  // Failed: the status to answer with.
  int status() const { return status_; }
  const Request& request() const { return request_; }
  Request take_request() { return std::move(request_); }

 private:
  Progress fail(int status);
  Progress parse_head(std::string_view head);
  Progress take_body();

  ParserLimits limits_;
  Progress progress_ = Progress::NeedMore;
  bool started_ = false;
  bool head_done_ = false;
  int status_ = 0;
  std::string buffer_;       // the head so far, then the body so far
  std::size_t scanned_ = 0;  // where the search for the head's end resumes
  std::size_t body_length_ = 0;
  Request request_;
};

}  // namespace zentor::shell::http
