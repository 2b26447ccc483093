#include "shell/window_pages.hpp"

#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/manifest.hpp"

namespace zentor::shell {
namespace {

TEST(WindowPages, EmbeddedFilesCarryTheirTypeAndThePolicy) {
  const auto csp = manifest::content_security_policy(manifest::current());
  auto index = find_page("/index.html");
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->mime.starts_with("text/html")) << index->mime;
  EXPECT_EQ(index->csp, csp);
  for (const char* route : {"/", "/servers", "/settings/about"}) {
    auto page = find_page(route);
    ASSERT_TRUE(page) << route;
    EXPECT_EQ(page->body, index->body) << route;
  }
  for (const auto& asset : embedded_assets()) {
    auto page = find_page(asset.path);
    ASSERT_TRUE(page) << asset.path;
    EXPECT_EQ(page->mime, media_type_for(asset.path)) << asset.path;
    EXPECT_EQ(page->body.size(), asset.size) << asset.path;
    EXPECT_EQ(page->csp, csp);
  }
}

}  // namespace
}  // namespace zentor::shell
