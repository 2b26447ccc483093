/*
 * Turns URL text into a Url and back, following the state machine of the WHATWG URL standard.
 * parse walks the input one byte at a time and stores the user name, password, path, query and
 * fragment in percent-encoded form, so that href and the other getters only have to join stored
 * pieces. Hosts go through parse_host, which chooses between IPv6, opaque, IPv4 and domain
 * handling; domain names may reach ICU through uts46_to_ascii, which keeps its converters per
 * thread. A failure at any depth comes back as std::unexpected with a fixed text, and no partly
 * filled Url is returned.
 */
#include "utils/url.hpp"

#include <algorithm>
#include <array>

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include "utils/utf8.hpp"

namespace zentor::url {

namespace {

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = kInvalidPortNumber;
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidIdn = "invalid international domain name";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// ---- character classes -------------------------------------------------------

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The parameter is an int so that the end marker -1 can be passed without a check of its own; it
// is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Call it only for a character that is_hex accepts: the last line takes whatever is left for a
// capital letter. "b" gives 11 and "F" gives 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-encode sets, as predicates on one byte (bytes >= 0x80 are always in).
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// The sets build on each other: Query is part of Path, Path of Userinfo, Userinfo of Component and
// Component of Form. "%" is only in Component and Form, so an escape already present in a path,
// query, fragment or user name is kept and not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      // The range from "[" to "^" takes in the backslash and "]" as well.
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
    // The range from "$" to "&" is what brings "%" into this set.
    case EncodeSet::Component: return in_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::Form: return in_set(c, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return true;
}

// A space in the Path set becomes "%20". Digits are written in capitals, whatever the case of
// escapes already in the text, which are passed on as they are.
void percent_encode_byte(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

void percent_encode(std::string& out, std::string_view in, EncodeSet set) {
  for (char c : in) percent_encode_byte(out, static_cast<unsigned char>(c), set);
}

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Stricter than the host check because a domain has already been percent-decoded once. A "%" still
// present, as in "a%2541" decoded to "a%41", is an error and is not decoded a second time.
bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Compares byte for byte, so the scheme has to be in lower case; parse lowers it while collecting
// it.
bool is_special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

// ---- IPv4 --------------------------------------------------------------------

// Parses one IPv4 part; values above 2^40 are clamped (they fail either way).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  // "0x1F" is read as hexadecimal 31 and "017" as octal 15. A single "0" is too short for either
  // prefix and stays decimal.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" is empty at this point, and it counts as zero.
  if (in.empty()) return 0;
  std::uint64_t v = 0;
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 40;
  for (char c : in) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else if (radix == 10) {
      if (!is_digit(c)) return std::nullopt;
      d = c - '0';
    } else {
      if (c < '0' || c > '7') return std::nullopt;
      d = c - '0';
    }
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Clamping at every digit keeps the next multiplication, at most 2^40 * 16 + 15, far inside 64
    // bits however long the part is. The largest limit parse_ipv4 tests against is 2^32, so a
    // clamped value cannot pass for a valid one.
    if (v > kClamp) v = kClamp;
  }
  return v;
}

// Gives at least one part, even for empty input, so callers may use back() without a check. Empty
// parts are kept: "a..b" gives "a", "" and "b". The parts are views into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return parts;
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts, and so does "example.0x1f", which parse_ipv4 then rejects because of its first part.
bool ends_in_a_number(std::string_view in) {
  auto parts = split(in, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view in) {
  auto parts = split(in, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return fail(kInvalidIpv4);
    numbers.push_back(*n);
  }
  // Every number but the last stands for exactly one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(kInvalidIpv4);
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(kInvalidIpv4);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// ---- IPv6 --------------------------------------------------------------------

std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  // Index of the first piece after "::", or -1 while none has been seen. It marks the pieces that
  // have to move to the end once the total is known.
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  // Gives -1 past the end, so the look-ahead below needs no bounds checks.
  auto c_at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  // A leading colon is only valid as the first half of "::".
  if (c_at(p) == ':') {
    if (c_at(p + 1) != ':') return fail(kInvalidIpv6);
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (c_at(p) != -1) {
    if (piece_index == 8) return fail(kInvalidIpv6);
    // The colon that ends a piece is consumed with that piece, so a colon found here is the second
    // half of "::". A second "::" would make the number of left-out pieces ambiguous and fails.
    if (c_at(p) == ':') {
      if (compress != -1) return fail(kInvalidIpv6);
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    // At most four digits are taken; a fifth is neither a dot, a colon nor the end, and fails
    // below.
    while (length < 4 && is_hex(c_at(p))) {
      value = value * 0x10 + static_cast<std::uint32_t>(hex_value(static_cast<char>(c_at(p))));
      ++p;
      ++length;
    }
    if (c_at(p) == '.') {
      if (length == 0) return fail(kInvalidIpv6);
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so the position goes
      // back to read them again as decimal. The tail fills two pieces and therefore has to start
      // at piece 6 or earlier.
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return fail(kInvalidIpv6);
      int numbers_seen = 0;
      while (c_at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c_at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail(kInvalidIpv6);
          }
        }
        if (!is_digit(c_at(p))) return fail(kInvalidIpv6);
        while (is_digit(c_at(p))) {
          const int number = c_at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail(kInvalidIpv6);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail(kInvalidIpv6);
          ++p;
        }
        // Two decimal numbers share one piece: 192 and then 168 give 192 * 256 + 168, which is
        // c0a8. The index moves on after the second and the fourth number.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail(kInvalidIpv6);
      break;
    } else if (c_at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", promises a piece that never comes. "1::" passes,
      // since another colon follows the first.
      if (c_at(p) == -1) return fail(kInvalidIpv6);
    } else if (c_at(p) != -1) {
      return fail(kInvalidIpv6);
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end, last one first, and leaves zeros in the gap. For
    // "1::2" the 2 sits at index 2 with `compress` 2 and one swap to do, so it changes places with
    // index 7.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail(kInvalidIpv6);
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Starting from a length of 1 leaves a lone zero as it is, and the strict comparison keeps the
    // first of two equal runs: 1:0:0:2:0:0:3:4 becomes [1::2:0:0:3:4].
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // After an earlier piece its own colon is already written, so one more completes "::"; at
      // the very start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = a[i];
    // Runs at least once so that zero is written as "0", and stops at the highest non-zero digit,
    // so 0x00AB is "ab".
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

// ---- opaque host ---------------------------------------------------------------

std::expected<std::string, std::string> parse_opaque_host(std::string_view in) {
  // Hosts of non-special schemes are neither decoded, lower-cased nor read as IPv4; only control
  // and non-ASCII bytes get encoded. An empty host is accepted here, unlike in the domain branch
  // of parse_host.
  for (char c : in) {
    if (is_forbidden_host(static_cast<unsigned char>(c))) return fail(kInvalidDomainChar);
  }
  std::string out;
  percent_encode(out, in, EncodeSet::C0);
  return out;
}

// ---- URL helpers ------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  // The letter has to be a whole segment: "c:/x" starts with a drive, "c:x" does not.
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An encoded dot counts as a dot, so "a/%2E%2e/b" resolves just as "a/../b" does.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Removes the last segment, but a file path that consists only of its drive keeps it, so ".."
// cannot climb above "C:". An empty path stays empty.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Lies outside the range of an unsigned byte, so not even 0xFF in the input can be taken for the
// end.
constexpr int kEof = -1;

}  // namespace

// Runs without an escape are copied whole: most values have none.
std::string percent_decode_bytes(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t next = i;
    while (next < in.size() && in[next] != '%' && !(plus_is_space && in[next] == '+')) ++next;
    out.append(in.substr(i, next - i));
    i = next;
    if (i == in.size()) break;
    // A "+" stops the scan above only when `plus_is_space` is set, so the flag needs no second
    // test.
    if (in[i] == '+') {
      out.push_back(' ');
      ++i;
    } else if (i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 3;
    } else {
      // Only the "%" itself is passed over, so an escape right behind it still works: "%%41" gives
      // "%A".
      out.push_back('%');
      ++i;
    }
  }
  return out;
}

// ---- public helpers ----------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // Expects a lower-case scheme. "file" is special but has no default port, so none is returned
  // for it.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::expected<std::string, std::string> uts46_to_ascii(std::string_view domain, const Uts46Options& options) {
  std::uint32_t flags = UIDNA_DEFAULT;
  if (options.check_bidi) flags |= UIDNA_CHECK_BIDI;
  if (options.check_joiners) flags |= UIDNA_CHECK_CONTEXTJ;
  if (options.use_std3_rules) flags |= UIDNA_USE_STD3_RULES;
  // Non-transitional processing keeps letters such as the German sharp s distinct and does not
  // replace them with "ss".
  if (!options.transitional) flags |= UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
  // One converter per thread and flag set: opening one costs far more than a conversion.
  struct Cached {
    std::uint32_t flags;
    UIDNA* idna;
  };
  struct Cache {
    std::vector<Cached> entries;
    ~Cache() {
      for (auto& e : entries) uidna_close(e.idna);
    }
  };
  // ICU handles stay with the thread that opened them and are closed by the Cache destructor when
  // it ends, so no lock is needed.
  thread_local Cache cache;
  UIDNA* idna = nullptr;
  for (const auto& e : cache.entries) {
    if (e.flags == flags) idna = e.idna;
  }
  UErrorCode status = U_ZERO_ERROR;
  if (!idna) {
    idna = uidna_openUTS46(flags, &status);
    if (U_FAILURE(status) || !idna) return fail(kInvalidIdn);
    cache.entries.push_back({flags, idna});
  }
  if (domain.size() > 0x3FFFFFFF) return fail(kInvalidIdn);
  std::string out(domain.size() * 2 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU reports the full length needed, so the second call has room. The status has
    // to be cleared first, because ICU functions return at once when handed a failure; `info` is
    // reset to drop what the first call left there.
    out.assign(static_cast<std::size_t>(len) + 1, '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return fail(kInvalidIdn);
  // ICU reports faults in the name through `info.errors` while the status can still be a success,
  // so both have to be checked. The options then clear the kinds of error that the caller accepts.
  std::uint32_t errors = info.errors;
  if (!options.check_hyphens) {
    errors &= ~static_cast<std::uint32_t>(UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                          UIDNA_ERROR_HYPHEN_3_4);
  }
  if (!options.verify_dns_length) {
    errors &= ~static_cast<std::uint32_t>(UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                          UIDNA_ERROR_DOMAIN_NAME_TOO_LONG);
  }
  if (errors != 0) return fail(kInvalidIdn);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  std::string result;
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode_label = false;
  // A label starting with "xn--" is Punycode and has to be validated by ICU, even though it is
  // plain ASCII.
  for (auto label : split(domain, '.')) {
    if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) punycode_label = true;
  }
  // A plain ASCII name only needs lower-casing, which avoids the ICU call for common hosts. Strict
  // callers always go through ICU, as they also want the STD3 and length rules.
  if (!be_strict && ascii && !punycode_label) {
    result.reserve(domain.size());
    for (char c : domain) result.push_back(lower(c));
  } else {
    Uts46Options options;
    options.use_std3_rules = be_strict;
    options.verify_dns_length = be_strict;
    auto converted = uts46_to_ascii(domain, options);
    if (!converted) return converted;
    result = std::move(*converted);
  }
  // UTS 46 drops some characters altogether, so a name made of a lone soft hyphen is empty only
  // after the conversion.
  if (result.empty()) return fail(kInvalidIdn);
  // Checked on the result and not on the input, because the mapping can turn a non-ASCII character
  // into a forbidden ASCII one.
  for (char c : result) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return fail(kInvalidDomainChar);
  }
  return result;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque) {
  // Brackets are looked at before `opaque`, so IPv6 addresses are parsed and normalised alike for
  // special and other schemes. The brackets stay part of the stored host.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(kInvalidIpv6);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::unexpected(v6.error());
    return serialize_ipv6(*v6);
  }
  if (opaque) return parse_opaque_host(input);
  if (input.empty()) return fail(kEmptyHost);
  // Decoding comes before any check, so "ex%61mple.com" and "example.com" give the same host.
  const std::string domain = utf8::lossy_owned(percent_decode_bytes(input));
  auto ascii = domain_to_ascii(domain, false);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

QueryPairs parse_form_urlencoded(std::string_view input) {
  QueryPairs out;
  for (auto piece : split(input, '&')) {
    if (piece.empty()) continue;
    std::string_view name = piece, value;
    // Only the first "=" separates, so "a=b=c" gives the name "a" and the value "b=c". A piece
    // without "=" is a name with an empty value.
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    // Decoding comes after both splits, so an escaped "%26" or "%3D" ends up in the text and does
    // not act as a separator.
    auto decode = [](std::string_view s) { return utf8::lossy_owned(percent_decode_bytes(s, true)); };
    out.emplace_back(decode(name), decode(value));
  }
  return out;
}

// ---- Url ------------------------------------------------------------------------------

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::protocol() const { return scheme + ":"; }

// A missing host and an empty one look the same here; test `host` itself to tell them apart.
std::string Url::hostname() const { return host.value_or(""); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::host_port() const {
  if (!host) return {};
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

// Each segment brings its own leading slash, so a trailing slash is stored as an empty last
// segment: "a" and "" give "/a/".
std::string Url::pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& seg : path) {
    out += '/';
    out += seg;
  }
  return out;
}

// A lone "?" gives an empty text here, whereas href writes it, because href only asks whether
// `query` is set. hash treats a lone "#" the same way.
std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path whose first segment is empty would start with "//" and be read back
    // as an authority. The segments "" and "x" are therefore written as "/.//x".
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// ---- the basic URL parser -----------------------------------------------------------

std::expected<Url, std::string> parse(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  // Links almost never hold them, so the input is copied only when it does.
  auto tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  // Declared outside the branch because `in` may view it for the rest of the function.
  std::string stripped;
  std::string_view in = raw;
  if (std::ranges::any_of(raw, tab_or_newline)) {
    stripped.reserve(raw.size());
    for (char c : raw) {
      if (!tab_or_newline(c)) stripped.push_back(c);
    }
    in = stripped;
  }

  Url url;
  State state = State::SchemeStart;
  // Collects the part being read and is emptied once that part is stored. The drive letter handed
  // on by FileHost is the exception.
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Positions are signed because p steps back to -1 when a state at the start hands its character
  // on.
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  };
  auto remaining = [&](std::ptrdiff_t p) -> std::string_view {
    return p + 1 <= n ? in.substr(static_cast<std::size_t>(p + 1)) : std::string_view();
  };
  auto from_pointer = [&](std::ptrdiff_t p) -> std::string_view {
    return p <= n ? in.substr(static_cast<std::size_t>(p)) : std::string_view();
  };

  // A state that does not consume its character steps p back, and the increment here then offers
  // the same character to the next state. Position n is visited as well, with c equal to kEof, so
  // that the last part gets stored.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            // With a base of the same special scheme, "http:x" is a relative reference; without
            // one, the same text names the host "x".
            state = State::File;
          } else if (url.is_special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (!remaining(p).empty() && remaining(p).front() == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Without a slash after the colon, as in "mailto:a", the rest is one opaque text with
            // no segments, and it cannot take relative references other than a fragment.
            url.has_opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // The letters read so far were no scheme, so everything is read again from the start:
          // "foo/bar" stops at the slash and begins anew at "f".
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base) return fail(kNoBase);
        // An opaque path has no segments to resolve against, so only a reference that starts with
        // "#" is accepted; it keeps the base's path and query.
        if (base->has_opaque_path && c != '#') return fail(kOpaqueBase);
        if (base->has_opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.has_opaque_path = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && !remaining(p).empty() && remaining(p).front() == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // `base` is not null here: both ways into this state have tested it.
        url.scheme = base->scheme;
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.is_special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // "/x" keeps the base's authority but none of its path or query, while "//h/x" takes the
          // branches above and starts a new authority.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && !remaining(p).empty() && remaining(p).front() == '/') {
          ++p;
        } else {
          --p;
        }
        state = State::SpecialAuthorityIgnoreSlashes;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // A further "@" shows that the previous one was part of the user information, so it is
          // put back in encoded form: "a@b@c" gives the user name "a%40b" and the host "c".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon separates the name from the password; later ones are stored in
            // the password as "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_byte(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                                EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(kEmptyHost);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(kEmptyHost);
          auto host = parse_host(buffer, !url.is_special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          --p;
          // Special schemes need a host; others may leave it empty when no port follows.
          if (url.is_special() && buffer.empty()) return fail(kEmptyHost);
          auto host = parse_host(buffer, !url.is_special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so a long run of digits fails before the 32-bit value can
              // overflow. Leading zeros do no harm: "0080" is 80.
              if (port > 65535) return fail(kInvalidPort);
            }
            const auto def = default_port(url.scheme);
            if (def && *def == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(kInvalidPort);
        }
        break;

      case State::File:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A reference that names its own drive discards the base path completely instead of
            // only its last segment.
            if (!starts_with_windows_drive_letter(from_pointer(p))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(from_pointer(p)) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer for the path state.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !url.is_special());
            if (!host) return std::unexpected(host.error());
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (url.is_special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (url.is_special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.is_special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // A dot segment at the end leaves an empty segment behind, so "/a/b/.." gives "/a/"
            // and not "/a".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file path can be a drive; "C|" is stored as "C:", the
            // form that shorten_path recognises.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            // Empty segments are stored too, so "a//b" keeps its double slash.
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          }
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          percent_encode_byte(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c == ' ') {
          const auto rest = remaining(p);
          // Only the space directly before "?" or "#" is encoded, so "a", two spaces and "?x" keep
          // the first space and turn the second into "%20".
          if (!rest.empty() && (rest.front() == '?' || rest.front() == '#')) {
            url.opaque_path += "%20";
          } else {
            url.opaque_path += ' ';
          }
        } else if (c != kEof) {
          percent_encode_byte(url.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0);
        }
        break;

      case State::Query:
        if (c == kEof || c == '#') {
          // Every state that leads here has set `query` to an empty text, so it can be
          // dereferenced. A single quote becomes "%27" for special schemes only.
          percent_encode(*url.query, buffer, url.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        // `fragment` was likewise set before this state was entered. A further "#" is not in the
        // Fragment set and stays as it is.
        if (c != kEof) percent_encode_byte(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    if (p >= n) break;
  }
  return url;
}

}  // namespace zentor::url
