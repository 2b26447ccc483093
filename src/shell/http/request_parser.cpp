/*
 * Turns bytes that arrive in arbitrary chunks into one Request, or into a refusal status. feed
 * collects bytes until the blank line, has parse_head check and store the head, then reuses the
 * same buffer for the body until take_body finds it full. progress_ starts at NeedMore and moves
 * once, to Complete or Failed, after which feed ignores input. The head is checked in full before
 * any body byte is kept, because it sets the body's length.
 */
#include "shell/http/request_parser.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace zentor::shell::http {
namespace {

// Takes unsigned char because isalnum is undefined for negative values.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return is_token_char(c); });
}

// Field values: visible characters, blanks, tabs and bytes above ASCII.
bool is_field_value(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

}  // namespace

RequestParser::RequestParser(ParserLimits limits) : limits_(limits) {}

// Frees the buffer, which leaves views into it dangling. parse_head works on such views, so it
// must return right after calling this.
RequestParser::Progress RequestParser::fail(int status) {
  status_ = status;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return progress_ = Progress::Failed;
}

RequestParser::Progress RequestParser::feed(std::string_view bytes) {
  if (progress_ != Progress::NeedMore || bytes.empty()) return progress_;
  started_ = true;
  if (head_done_) {
    // Takes only what the body still lacks: with a length of 10, 7 bytes held and 5 arriving, 3
    // are appended. The buffer therefore never exceeds body_length_, and the subtraction can't
    // wrap.
    buffer_.append(bytes.substr(0, body_length_ - buffer_.size()));
    return take_body();
  }
  buffer_.append(bytes);
  auto end = buffer_.find("\r\n\r\n", scanned_);
  if (end == std::string::npos) {
    // Up to three trailing bytes may be the start of the blank line, so a head of exactly max_head
    // is still possible. With the default 16,384, a buffer of 16,387 bytes waits and 16,388 fails.
    if (buffer_.size() > limits_.max_head + 3) return fail(431);
    // The four-byte end mark may be split between two chunks, so the next search starts three
    // bytes back. The bytes before that need no second look.
    scanned_ = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
    return progress_;
  }
  if (end > limits_.max_head) return fail(431);
  // The bytes after the blank line already belong to the body; they are copied out before the
  // buffer is cut to the head.
  std::string rest = buffer_.substr(end + 4);
  buffer_.resize(end);
  if (parse_head(buffer_) == Progress::Failed) return progress_;
  head_done_ = true;
  buffer_.clear();
  buffer_.append(rest, 0, std::min(rest.size(), body_length_));
  return take_body();
}

RequestParser::Progress RequestParser::take_body() {
  // With a body length of 0 this completes in the same feed call that finished the head.
  if (buffer_.size() < body_length_) return progress_;
  request_.body = std::move(buffer_);
  buffer_.clear();
  return progress_ = Progress::Complete;
}

RequestParser::Progress RequestParser::parse_head(std::string_view head) {
  // Every CR and LF of the head belongs to a CRLF that ends a line.
  for (std::size_t i = 0; i < head.size(); ++i) {
    // "a\r\nb" passes, while "a\nb", "a\rb" and a CR at the very end are refused. The splitting
    // below can then rely on CRLF alone.
    if (head[i] == '\n' || (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))) return fail(400);
    if (head[i] == '\r') ++i;
  }

  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return fail(400);
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return fail(400);
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Everything after the second space counts as the version, so an extra space or trailing text
  // fails the exact comparison below.
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || (version != "HTTP/1.1" && version != "HTTP/1.0")) return fail(400);
  bool visible = std::ranges::all_of(target, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
  if (!visible || !target.starts_with('/') || target.starts_with("//")) return fail(400);
  request_.method = std::string(method);
  auto q = target.find('?');
  request_.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) request_.query = std::string(target.substr(q + 1));

  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    // A folded line (obsolete continuation) begins with a blank; a name never does.
    auto colon = field.find(':');
    // A blank before the colon, as in "Host : x", is refused too, since a space is not a token
    // character.
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return fail(400);
    std::string_view value = trim(field.substr(colon + 1));
    if (!is_field_value(value)) return fail(400);
    request_.headers.emplace_back(lower(field.substr(0, colon)), std::string(value));
  }

  auto count = [&](std::string_view name) {
    return std::ranges::count_if(request_.headers, [&](const auto& h) { return h.first == name; });
  };
  auto hosts = count("host");
  if (hosts > 1 || (hosts == 0 && version == "HTTP/1.1")) return fail(400);
  auto lengths = count("content-length");
  if (lengths > 1) return fail(400);
  if (request_.has_header("transfer-encoding")) return fail(lengths > 0 ? 400 : 501);
  if (lengths == 0) {
    bool carries_body = method == "POST" || method == "PUT" || method == "PATCH";
    // progress_ is still NeedMore here, which tells feed that the head was accepted; body_length_
    // stays 0.
    return carries_body ? fail(411) : progress_;
  }
  std::string_view declared = request_.header("content-length");
  // from_chars would stop quietly at the first non-digit, so "12x" would read as 12 without this
  // check.
  if (declared.empty() || !std::ranges::all_of(declared, [](unsigned char c) { return c >= '0' && c <= '9'; })) {
    return fail(400);
  }
  std::uint64_t length = 0;
  auto [ptr, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  // On overflow from_chars leaves length at 0, so the error code must be tested as well as the
  // limit for a huge number to get 413.
  if (ec == std::errc::result_out_of_range || length > limits_.max_body) return fail(413);
  if (ec != std::errc()) return fail(400);
  body_length_ = static_cast<std::size_t>(length);
  return progress_;
}

}  // namespace zentor::shell::http
