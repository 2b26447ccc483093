// The embedded front end as the shells serve it.
#include <string>

#include <gtest/gtest.h>

#include "shell/assets.hpp"

namespace zentor::shell {
namespace {

// Walks the whole table, so a single damaged or misplaced entry fails the test under its own path.
TEST(EmbeddedAssets, TableIsSortedAndEveryEntryDecompressesToItsSize) {
  auto table = embedded_assets();
  ASSERT_FALSE(table.empty());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(std::string(table[i].path));
    EXPECT_TRUE(table[i].path.starts_with("/"));
    if (i > 0) {
      // Strictly less, so a repeated path fails as well as a wrong order.
      EXPECT_LT(table[i - 1].path, table[i].path);
    }
    auto body = decompress_asset(table[i]);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->size(), table[i].size);
    // Compares addresses: the lookup must return the table's own entry, not an equal one
    // elsewhere.
    EXPECT_EQ(find_embedded_asset(table[i].path), &table[i]);
  }
}

// A path with no entry gets the page instead of an error, even when it looks like an asset or
// climbs out of the root. This lets a reload at an address such as /servers still load the page.
TEST(EmbeddedAssets, RequestPathsFallBackToThePage) {
  struct Case {
    const char* request;
    const char* answer;
  };
  for (const Case& c : {Case{"/", "/index.html"}, Case{"/index.html", "/index.html"}, Case{"/servers", "/index.html"},
                        Case{"/settings?tab=1", "/index.html"}, Case{"/assets/index-gone.js", "/index.html"},
                        Case{"", "/index.html"}, Case{"/../../etc/passwd", "/index.html"}}) {
    SCOPED_TRACE(c.request);
    auto response = lookup_asset(c.request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->path, c.answer);
    EXPECT_TRUE(response->is_html);
    EXPECT_EQ(response->media_type, "text/html; charset=utf-8");
    // The element must be in the body, so an empty or wrong page does not pass on its path and
    // type alone.
    EXPECT_NE(response->body.find("<div id=\"root\">"), std::string::npos);
  }
}

TEST(EmbeddedAssets, MediaTypesFollowTheExtension) {
  EXPECT_EQ(media_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(media_type_for("/assets/index-ab12.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(media_type_for("/assets/index-ab12.css"), "text/css; charset=utf-8");
  EXPECT_EQ(media_type_for("/fonts/InterTight-Variable.woff2"), "font/woff2");
  // The dot belongs to a folder name, so it must not be taken for the start of an extension.
  EXPECT_EQ(media_type_for("/a.dir/noext"), "application/octet-stream");
  EXPECT_EQ(media_type_for("/x.bin"), "application/octet-stream");
}

// A build with the front end: the page refers to its script and style sheet
// by entries of the table, holds no inline script, and the fonts are there.
TEST(EmbeddedAssets, BuiltPageReferencesResolveToEntries) {
  if (embedded_assets_are_placeholder()) GTEST_SKIP() << "built without the front end";
  auto page = lookup_asset("/index.html");
  ASSERT_TRUE(page);
  int refs = 0;
  const std::string& body = page->body;
  for (const std::string attr : {"src=\"", "href=\""}) {
    // Searching again from at + 1 finds every use of the attribute, not just the first.
    for (auto at = body.find(attr); at != std::string::npos; at = body.find(attr, at + 1)) {
      auto start = at + attr.size();
      // Takes the text between the quotes: src="/a.js" yields /a.js, which must be a table path
      // exactly as written.
      std::string target = body.substr(start, body.find('"', start) - start);
      SCOPED_TRACE(target);
      EXPECT_NE(find_embedded_asset(target), nullptr);
      ++refs;
    }
  }
  // At least one script and one style sheet; without this bound a page with no references would
  // pass.
  EXPECT_GE(refs, 2);
  // Matches only a tag without attributes, so a script tag with a src is allowed.
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  EXPECT_EQ(page->body.find("<style"), std::string::npos);
  for (const char* font : {"/fonts/InterTight-Variable.woff2", "/fonts/InterTight-Italic-Variable.woff2",
                           "/fonts/JetBrainsMono-Variable.woff2", "/fonts/JetBrainsMono-Italic-Variable.woff2",
                           "/fonts/TwemojiCountryFlags.woff2"}) {
    EXPECT_NE(find_embedded_asset(font), nullptr) << font;
  }
}

TEST(EmbeddedAssets, CorruptEntryIsAnErrorNotACrash) {
  static const unsigned char junk[] = {1, 2, 3, 4, 5};
  // The entry claims 100 bytes, but its five bytes are not valid compressed data.
  EmbeddedAsset bad{"/bad.js", {junk, sizeof junk}, 100};
  auto body = decompress_asset(bad);
  ASSERT_FALSE(body);
  // The error must name the path, so that a log line tells which entry is damaged.
  EXPECT_NE(body.error().find("/bad.js"), std::string::npos);
}

}  // namespace
}  // namespace zentor::shell
