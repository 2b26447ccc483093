// The URL parser against the public URL conformance vectors, and the UTS #46
// processing against the Unicode IDNA conformance file (both copied under data/).
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <functional>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <nlohmann/json.hpp>

#include "support/sandbox.hpp"
#include "utils/url.hpp"
#include "utils/utf8.hpp"

namespace zentor {
namespace {

// Binary mode keeps the bytes unchanged. A file that can't be opened yields an empty string, which
// the callers notice: the JSON parser throws on it, and the IDNA test falls short of its minimum
// row count.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path data_dir() { return testing::source_dir() / "tests" / "utils" / "data"; }

TEST(UrlConformance, ParsesEveryVector) {
  const auto doc = nlohmann::json::parse(read_file(data_dir() / "urltestdata.json"));
  int checked = 0;
  for (const auto& v : doc) {
    // The array mixes plain strings in with the vectors; only the objects are test cases.
    if (!v.is_object()) continue;
    const std::string input = v["input"];
    const std::string key = input + (v["base"].is_string() ? " @ " + v["base"].get<std::string>() : "");
    // Declared outside the block below because the parser receives a pointer to it, so it has to
    // live until that call returns.
    std::optional<url::Url> base;
    if (v["base"].is_string()) {
      auto b = url::parse(v["base"].get<std::string>());
      ASSERT_TRUE(b.has_value()) << "base of " << key;
      base = *b;
    }
    auto result = url::parse(input, base ? &*base : nullptr);
    ++checked;
    // Vectors that should parse have no "failure" key, hence the default of false.
    if (v.value("failure", false)) {
      EXPECT_FALSE(result.has_value()) << "expected failure: " << key << " gave " << (result ? result->href() : "");
      continue;
    }
    ASSERT_TRUE(result.has_value()) << key << ": " << result.error();
    EXPECT_EQ(result->href(), v["href"].get<std::string>()) << key;
    EXPECT_EQ(result->protocol(), v["protocol"].get<std::string>()) << key;
    EXPECT_EQ(result->username, v["username"].get<std::string>()) << key;
    EXPECT_EQ(result->password, v["password"].get<std::string>()) << key;
    // In the vectors "host" includes the port and "hostname" does not, so the accessors are paired
    // by meaning and not by name.
    EXPECT_EQ(result->host_port(), v["host"].get<std::string>()) << key;
    EXPECT_EQ(result->hostname(), v["hostname"].get<std::string>()) << key;
    EXPECT_EQ(result->port_text(), v["port"].get<std::string>()) << key;
    EXPECT_EQ(result->pathname(), v["pathname"].get<std::string>()) << key;
    EXPECT_EQ(result->search(), v["search"].get<std::string>()) << key;
    EXPECT_EQ(result->hash(), v["hash"].get<std::string>()) << key;
  }
  // Without this floor, a truncated or emptied data file would pass with little or nothing
  // checked.
  EXPECT_GT(checked, 800);
}

// IdnaTestV2 escapes characters as \uXXXX or \x{X...}.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 1 < field.size() && field[i + 1] == 'u' && i + 6 <= field.size()) {
      utf8::append_code_point(out, static_cast<char32_t>(std::stoul(std::string(field.substr(i + 2, 4)), nullptr, 16)));
      // The escape is six characters long; the loop's own increment supplies the sixth step.
      i += 5;
    } else if (field[i] == '\\' && i + 2 < field.size() && field[i + 1] == 'x' && field[i + 2] == '{') {
      const auto close = field.find('}', i);
      utf8::append_code_point(
          out, static_cast<char32_t>(std::stoul(std::string(field.substr(i + 3, close - i - 3)), nullptr, 16)));
      // This leaves i on the closing brace, and the loop increment moves past it. For \x{1F600}
      // the brace is 8 characters after the backslash, so the digits are the 8 - 3 = 5 characters
      // from i + 3.
      i = close;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::string strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

struct IdnaRow {
  int line;
  std::string source;
  std::string to_unicode;
  std::string to_ascii_n;
  // Empty when the conversion must succeed; otherwise the file's status text, of which the test
  // uses only the presence, the skip rules and the failure message.
  std::string status_n;
};

// Turns each data line into a row with the file's shorthand resolved, so the callers never see a
// blank column that means "same as before". Comments are cut off first, and lines with nothing
// left are dropped but still counted, which keeps the line numbers true to the file.
std::vector<IdnaRow> idna_rows() {
  std::vector<IdnaRow> rows;
  std::istringstream in(read_file(data_dir() / "IdnaTestV2.txt"));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    if (strip(line).empty()) continue;
    std::vector<std::string> cols;
    std::size_t start = 0;
    while (true) {
      auto semi = line.find(';', start);
      cols.push_back(
          strip(std::string_view(line).substr(start, semi == std::string::npos ? std::string::npos : semi - start)));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    // Pads short lines so that the fixed column indexes below are valid.
    cols.resize(7);
    // A blank column means "same as the fallback", while a pair of quotes means a truly empty
    // string, so the two must be told apart before unescaping.
    auto value = [](const std::string& col, const std::string& fallback) {
      if (col.empty()) return fallback;
      if (col == "\"\"") return std::string();
      return unescape(col);
    };
    IdnaRow row;
    row.line = number;
    row.source = value(cols[0], "");
    row.to_unicode = value(cols[1], row.source);
    const std::string status_u = cols[2];
    // The fallbacks chain, so the order of these assignments matters: a row that gives only the
    // source "abc" expects "abc" in all three texts.
    row.to_ascii_n = value(cols[3], row.to_unicode);
    row.status_n = cols[4].empty() ? status_u : cols[4];
    // This has to follow the inheritance above. With a ToUnicode status of "[A4_2]", a blank
    // column inherits that error, while "[]" overrides it and means success.
    if (row.status_n == "[]") row.status_n.clear();
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf8::decode_at(s, i);
    out.push_back(d.cp.value_or(0xFFFD));
    // A zero length would leave i in place and loop forever, so it jumps to the end of the text.
    i += d.len == 0 ? s.size() - i : d.len;
  }
  return out;
}

// Looks at both texts because a character may show up in only one of them: a Punycode label in the
// source reveals its characters only in the Unicode form.
bool has_any(const IdnaRow& row, const std::function<bool(char32_t)>& pred) {
  for (const auto* text : {&row.source, &row.to_unicode}) {
    for (char32_t cp : code_points(*text)) {
      if (pred(cp)) return true;
    }
  }
  return false;
}

// The file follows Unicode 17; ICU 72 carries Unicode 15.0 data and an older
// reading of the DNS length check. Rows are skipped by these rules, each with
// its reason; a rule that no longer matches any differing row fails the test,
// so the list cannot go stale.
struct IdnaSkipRule {
  const char* reason;
  std::function<bool(const IdnaRow&)> applies;
};

const std::vector<IdnaSkipRule>& idna_skip_rules() {
  static const std::vector<IdnaSkipRule> rules = {
      {"a final dot (empty root label) is an A4_2 error in the file; ICU accepts it under VerifyDnsLength",
       [](const IdnaRow& r) { return r.status_n == "[A4_2]" && !r.to_ascii_n.empty() && r.to_ascii_n.back() == '.'; }},
      {"Unicode 15.1 made U+2260, U+226E and U+226F valid under the STD3 rules; ICU 72 disallows them",
       [](const IdnaRow& r) {
         return has_any(r, [](char32_t c) { return c == 0x2260 || c == 0x226E || c == 0x226F; });
       }},
      {"Unicode 15.1 maps the Georgian capitals U+10A0..U+10C5 to their small letters; ICU 72 disallows them",
       [](const IdnaRow& r) { return has_any(r, [](char32_t c) { return c >= 0x10A0 && c <= 0x10CD; }); }},
      {"Unicode 15.1 maps U+1E9E LATIN CAPITAL LETTER SHARP S to U+00DF; ICU 72 maps it to \"ss\"",
       [](const IdnaRow& r) { return has_any(r, [](char32_t c) { return c == 0x1E9E; }); }},
      {"Unicode 16 maps U+04C0 CYRILLIC LETTER PALOCHKA to U+04CF; ICU 72 disallows it",
       [](const IdnaRow& r) { return has_any(r, [](char32_t c) { return c == 0x04C0; }); }},
      {"Unicode 16 ignores the Hangul fillers U+115F and U+1160; ICU 72 disallows them",
       [](const IdnaRow& r) { return has_any(r, [](char32_t c) { return c == 0x115F || c == 0x1160; }); }},
      {"Unicode 16 maps the CJK compatibility ideographs U+2F868, U+2F874, U+2F91F, U+2F95F, U+2F9BF; ICU 72 "
       "disallows them",
       [](const IdnaRow& r) {
         return has_any(r, [](char32_t c) {
           return c == 0x2F868 || c == 0x2F874 || c == 0x2F91F || c == 0x2F95F || c == 0x2F9BF;
         });
       }},
      {"the row holds characters assigned after Unicode 15.0, unknown to ICU 72",
       [](const IdnaRow& r) {
         // ICU's own property data decides what counts as unassigned, so this rule follows the
         // library the test is linked with.
         return has_any(r,
                        [](char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED && c != 0xFFFD; });
       }},
  };
  return rules;
}

TEST(IdnaConformance, ToAsciiNonTransitionalWithEveryCheck) {
  url::Uts46Options all;
  all.check_hyphens = all.check_bidi = all.check_joiners = all.use_std3_rules = all.verify_dns_length = true;
  const auto& rules = idna_skip_rules();
  std::vector<int> rule_hits(rules.size(), 0);
  int checked = 0, skipped = 0, mismatches = 0;
  for (const auto& row : idna_rows()) {
    ++checked;
    auto result = url::uts46_to_ascii(row.source, all);
    const bool expect_error = !row.status_n.empty();
    // A row differs if only one side reports an error, or if both succeed with different text.
    // When both report errors the row agrees; the particular error codes are not compared. Rules
    // are consulted only after a difference, so a row that matches is never counted as skipped.
    if (expect_error != !result.has_value() || (result && *result != row.to_ascii_n)) {
      bool skip = false;
      // The first rule that applies takes the hit. A row covered by two rules counts for the
      // earlier one only, so each later rule needs a differing row that no earlier rule claims, or
      // the check after the loop fails.
      for (std::size_t i = 0; i < rules.size() && !skip; ++i) {
        if (rules[i].applies(row)) {
          ++rule_hits[i];
          skip = true;
        }
      }
      if (skip) {
        ++skipped;
        continue;
      }
      ++mismatches;
      ADD_FAILURE() << "line " << row.line << ": " << row.source << " expected "
                    << (expect_error ? "error " + row.status_n : row.to_ascii_n) << " got "
                    << (result ? *result : "error");
    }
  }
  EXPECT_GT(checked, 5000);
  EXPECT_EQ(mismatches, 0);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    EXPECT_GT(rule_hits[i], 0) << "skip rule matches no differing row: " << rules[i].reason;
  }
  // Caps the skips below a twentieth of the rows, so a rule that is too broad can't hide a real
  // regression: with 6000 rows, at most 299 may be skipped.
  EXPECT_LT(skipped, checked / 20) << "too many rows skipped";
}

}  // namespace
}  // namespace zentor
