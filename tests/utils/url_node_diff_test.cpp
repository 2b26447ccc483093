// Differential test: our parser against Node's built-in URL on generated
// inputs (special and non-special schemes, user information, every host kind,
// ports, dot segments, queries, fragments, relative references).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sandbox.hpp"
#include "utils/url.hpp"

namespace zentor {
namespace {

constexpr const char* kNodeScript = R"(
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map(([input, base]) => {
  try { return (base === null ? new URL(input) : new URL(input, base)).href; } catch (e) { return null; }
});
fs.writeFileSync(process.argv[3], JSON.stringify(out));
)";

template <std::size_t N>
const char* pick(std::mt19937& rng, const char* const (&items)[N]) {
  return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

std::vector<std::pair<std::string, std::optional<std::string>>> generate(std::size_t count) {
  static const char* const schemes[] = {"http", "HTTPS", "ws",  "wss",       "ftp",  "file",   "vless", "trojan",
                                        "ss",   "tuic",  "hy2", "hysteria2", "data", "mailto", "foo",   "x-1.y+z"};
  static const char* const separators[] = {"://", "://", "://", ":", ":/", ":///", ":\\\\", "://\\", ":"};
  static const char* const userinfo[] = {"",         "",  "",     "user@", "a:b@", "p%40ss@",
                                         "a b:c d@", "@", "a@b@", ":pw@",  "id:@", "\xC3\xA4:\xE2\x82\xAC@",
                                         "u[1]^|:x@"};
  static const char* const hosts[] = {
      "example.com",
      "EXAMPLE.Com",
      "127.0.0.1",
      "0x7f.1",
      "1.2.3",
      "0300.0250.1",
      "4294967295",
      "4294967296",
      "[::1]",
      "[2001:DB8::1]",
      "[::ffff:1.2.3.4]",
      "[1:0:0:2:0:0:0:3]",
      "[0:0:0:0:0:0:0:0]",
      "xn--bcher-kva.de",
      "b\xC3\xBC"
      "cher.de",
      "a..b",
      "",
      "%41b",
      "ho st",
      "999.1.1.1",
      "1.2.3.4.",
      "[1::2::3]",
      "a.b.c.0x",
      "EX%41MPLE",
      "sub.example.com.",
      "\xE2\x98\x83.net",
      "1.2.3.09",
      "foo.09",
      "[v1.x]",
      "h_o-st",
  };
  static const char* const ports[] = {"", "", "", ":", ":0", ":80", ":443", ":21", ":65535", ":65536", ":8a", ":0080"};
  static const char* const paths[] = {"",       "",      "/",        "/a/../b", "/./c/%2e%2E/d", "/\xC3\xA4", "/a b",
                                      "\\x\\y", "/C|/x", "//double", "/a/b/..", "/%2e",          "/{x}^`",    "/.."};
  static const char* const queries[] = {"", "", "?", "?a=b&c", "?'\"<>`", "?\xC3\xBC", "?x#?"};
  static const char* const fragments[] = {"", "", "#", "#a b", "#`x`", "#\xC3\xBC", "##"};
  static const char* const bases[] = {"http://example.org/foo/bar?q#f", "file:///C:/dir/file", "vless://id@host:1/p/q",
                                      "sc://h/a/b", "https://u:p@example.com:8443/a/"};
  static const char* const relatives[] = {"x",   "../y",         "/z",        "//other/w", "?q2",
                                          "#f2", "./a/./b/../c", "\\\\w\\v",  "C|/w",      "..",
                                          "",    " \t x \n",     "https:rel", "file:rel"};

  std::mt19937 rng(20240611);
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 5 == 4) {
      out.emplace_back(pick(rng, relatives), std::string(pick(rng, bases)));
      continue;
    }
    std::string s = pick(rng, schemes);
    s += pick(rng, separators);
    s += pick(rng, userinfo);
    s += pick(rng, hosts);
    s += pick(rng, ports);
    s += pick(rng, paths);
    s += pick(rng, queries);
    s += pick(rng, fragments);
    out.emplace_back(std::move(s), std::nullopt);
  }
  return out;
}

// Inputs on which Node 20's parser is known to lag the standard; each is
// left out of the comparison for its reason.
bool node_differs(const std::string& input, const std::optional<url::Url>& ours) {
  if (!ours) return false;
  // Node 20 predates the 2025 rule that encodes a space directly before "?"
  // or "#" in an opaque path.
  if (ours->has_opaque_path && ours->opaque_path.ends_with("%20")) return true;
  // Node 20 predates the 2024 addition of "^" to the path percent-encode set.
  if (input.find('^') != std::string::npos && ours->pathname().find("%5E") != std::string::npos) return true;
  // Node 20 drops the empty segment left by a ".." that climbs above the root
  // of a non-special URL's path ("sc://h/.." gives "sc://h" there, "sc://h/"
  // by the standard, as "sc://h/a/.." does in both).
  if (!ours->is_special() && ours->path == std::vector<std::string>{""} && input.find("/..") != std::string::npos) {
    return true;
  }
  // Node 20 takes a first file path segment that only begins with a drive
  // letter ("a:b") for one, so ".." does not remove it.
  static const std::regex drive_prefix(R"([/\\][A-Za-z][:|][^/\\?#])");
  if (ours->scheme == "file" && std::regex_search(input, drive_prefix)) return true;
  return false;
}

TEST(UrlAgainstNode, GeneratedInputsAgree) {
  if (std::system("node --version > /dev/null 2>&1") != 0) {
    FAIL() << "node is not installed (scripts/setup installs it)";
  }
  // The exceptions above are written against Node 20's URL; older releases lag
  // the standard in more places than they list.
  if (std::system("node -e \"process.exit(parseInt(process.versions.node) >= 20 ? 0 : 1)\"") != 0) {
    GTEST_SKIP() << "node older than 20";
  }
  testing::SandboxHome sandbox;
  const auto dir = sandbox.home();
  const auto cases = generate(4000);
  nlohmann::json in = nlohmann::json::array();
  for (const auto& [input, base] : cases) {
    in.push_back({input, base ? nlohmann::json(*base) : nlohmann::json(nullptr)});
  }
  std::ofstream(dir / "cases.json") << in.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::ofstream(dir / "run.js") << kNodeScript;
  const std::string command = "node '" + (dir / "run.js").string() + "' '" + (dir / "cases.json").string() + "' '" +
                              (dir / "out.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream result_file(dir / "out.json");
  std::stringstream ss;
  ss << result_file.rdbuf();
  const auto results = nlohmann::json::parse(ss.str());
  ASSERT_EQ(results.size(), cases.size());

  int compared = 0, failures_agreed = 0, left_out = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [input, base_text] = cases[i];
    std::optional<url::Url> base;
    if (base_text) base = url::parse(*base_text).value();
    auto ours = url::parse(input, base ? &*base : nullptr);
    std::optional<url::Url> ours_opt = ours ? std::optional<url::Url>(*ours) : std::nullopt;
    if (node_differs(input, ours_opt)) {
      ++left_out;
      continue;
    }
    ++compared;
    const auto& theirs = results[i];
    if (theirs.is_null()) {
      EXPECT_FALSE(ours.has_value()) << "node rejects [" << input << "] base [" << base_text.value_or("")
                                     << "], we give " << ours->href();
      if (!ours) ++failures_agreed;
    } else {
      ASSERT_TRUE(ours.has_value()) << "node accepts [" << input << "] as " << theirs.get<std::string>()
                                    << ", we fail: " << ours.error();
      EXPECT_EQ(ours->href(), theirs.get<std::string>())
          << "input [" << input << "] base [" << base_text.value_or("") << "]";
    }
  }
  EXPECT_GT(compared, 3000);
  EXPECT_LT(left_out, 400);
  EXPECT_GT(failures_agreed, 100);  // the generator reaches the failure paths too
}

}  // namespace
}  // namespace zentor
