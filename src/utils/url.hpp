// URL parsing by the WHATWG URL Standard: the basic URL parser (without a state
// override) for special and non-special schemes, relative resolution against a
// base, the host parser (domains through UTS #46 with ICU, IPv4, IPv6, opaque
// hosts), serialisation, and the application/x-www-form-urlencoded parser.
//
// Input is UTF-8. Bytes that are not valid UTF-8 are treated like any other
// non-ASCII byte: percent-encoded in paths, queries, fragments and user
// information, and rejected by the domain parser.
//
// Failure descriptions are fixed texts that reach users inside larger messages:
// "relative URL without a base", "relative URL with a cannot-be-a-base base",
// "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid international domain name",
// "invalid domain character".
//
// Every function here is pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentor::url {

// The failure description of a port out of range; callers that hold a port to
// a narrower range of their own (a server's 1-65535) report it with this text.
inline constexpr std::string_view kInvalidPortNumber = "invalid port number";

struct Url {
  std::string scheme;    // lower case, without the ":"
  std::string username;  // percent-encoded as serialised
  std::string password;  // percent-encoded as serialised
  // The serialised host: a lower-case ASCII domain, dotted-decimal IPv4,
  // "[...]" IPv6, an opaque host, or "" (the empty host). None when the URL
  // has no host at all.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default
  bool has_opaque_path = false;
  std::string opaque_path;              // when has_opaque_path
  std::vector<std::string> path;        // otherwise: the segments
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;

  // The whole URL serialised (the "href").
  std::string href() const;
  // The component getters of the standard's URL API.
  std::string protocol() const;   // "scheme:"
  std::string host_port() const;  // host and ":port", "" when no host
  std::string hostname() const;   // host, "" when no host
  std::string port_text() const;
  std::string pathname() const;
  std::string search() const;  // "" or "?query"
  std::string hash() const;    // "" or "#fragment"
};

// Parses `input` (absolute, or relative to `base` when one is given).
// Returns the URL or one of the failure descriptions listed above.
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

// The standard's "domain to ASCII" (UTS #46 ToASCII, non-transitional, with
// CheckBidi and CheckJoiners; beStrict turns on the STD3 rules and the DNS
// length checks). An ASCII domain without "xn--" labels is only lower-cased
// when not strict. Fails with "invalid international domain name" or
// "invalid domain character".
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

// UTS #46 ToASCII with each check chosen by the caller (used by the
// conformance tests); the output is the processed name, or the failure text
// "invalid international domain name".
struct Uts46Options {
  bool check_hyphens = false;
  bool check_bidi = true;
  bool check_joiners = true;
  bool use_std3_rules = false;
  bool verify_dns_length = false;
  bool transitional = false;
};
std::expected<std::string, std::string> uts46_to_ascii(std::string_view domain, const Uts46Options& options);

// Host parsing on its own: "[v6]", a domain, IPv4 or (with opaque) an opaque host.
std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque);

// The application/x-www-form-urlencoded parser: split at "&", skip empty
// pieces, split each at its first "=", "+" to space, percent-decode, and
// decode as UTF-8 with U+FFFD for invalid sequences. Order is kept.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs parse_form_urlencoded(std::string_view input);

// Decodes "%XX" escapes (two hexadecimal digits) into bytes, and "+" into a
// space when asked; a "%" without two hexadecimal digits after it is kept.
// The result is bytes, not necessarily UTF-8.
std::string percent_decode_bytes(std::string_view in, bool plus_is_space = false);

// Default port of a special scheme, none for the others and for "file".
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace zentor::url
