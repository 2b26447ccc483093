/*
 * Checks how a file's SHA-256 is computed, compared with an expected digest and, for the engine,
 * where that expected digest comes from. Small files with known content stand for the engine in
 * most tests; the last one hashes the shipped engine if the build has one. The test engine setting
 * is process-wide, so the test that changes it saves the old value and puts it back.
 */
#include "core/integrity.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "utils/log.hpp"

namespace zentor::core {
namespace {

// SHA-256 of "abc".
constexpr std::string_view kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class IntegrityTest : public zentor::testing::SandboxTest {
 protected:
  std::filesystem::path write(const std::string& name, std::string_view content) {
    auto p = sandbox_.home() / name;
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is handed out for hashing.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

TEST_F(IntegrityTest, DigestIsLowerCaseHexOfTheWholeFile) {
  EXPECT_EQ(compute_file_hash(write("abc", "abc")).value(), kAbc);
  auto missing = compute_file_hash(sandbox_.home() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "IO error: No such file or directory (os error 2)");
}

TEST_F(IntegrityTest, VerificationOutcomes) {
  auto abc = write("abc", "abc");
  auto longer = write("abcd", "abcd");
  auto missing = sandbox_.home() / "missing";
  std::string upper(kAbc);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(verify_file_against_baked_hash(abc, kAbc));
  // A file that can't be read fails with the read error behind the same prefix that a mismatch
  // gets.
  EXPECT_EQ(verify_file_against_baked_hash(missing, kAbc).error(),
            "integrity check failed: IO error: No such file or directory (os error 2)");
  auto got = compute_file_hash(longer).value();
  EXPECT_EQ(verify_file_against_baked_hash(longer, kAbc).error(),
            fmt::format("integrity check failed: expected={} got={}", kAbc, got));
  EXPECT_FALSE(verify_file_against_baked_hash(abc, upper)) << "the comparison is exact";
  // A correct but shortened digest, 63 of 64 characters, is no match either.
  EXPECT_FALSE(verify_file_against_baked_hash(abc, kAbc.substr(0, 63)));
}

TEST_F(IntegrityTest, EmptyExpectedDigestSkipsWithAWarning) {
  log::Capture capture;
  // The file doesn't exist, so success here shows that it is not even opened when the expected
  // digest is empty.
  auto missing = sandbox_.home() / "missing";
  EXPECT_TRUE(verify_file_against_baked_hash(missing, ""));
  EXPECT_TRUE(capture.contains("baked hash empty; skipping verification for " + missing.string()));
}

TEST_F(IntegrityTest, TestEngineReplacesTheBakedDigestUntilCleared) {
  auto before = test_engine();
  auto abc = write("abc", "abc");
  auto missing = sandbox_.home() / "missing";
  use_test_engine(abc);
  EXPECT_EQ(test_engine(), abc);
  EXPECT_EQ(expected_engine_digest(), kAbc);
  EXPECT_TRUE(verify_file_against_baked_hash(abc, expected_engine_digest()));

  // An unreadable engine is refused, never waved through as an empty digest.
  use_test_engine(missing);
  // The digest must not be empty here, because an empty one would skip the comparison, as the test
  // above shows.
  EXPECT_FALSE(expected_engine_digest().empty());
  EXPECT_FALSE(verify_file_against_baked_hash(abc, expected_engine_digest()));

  use_test_engine(std::nullopt);
  EXPECT_EQ(test_engine(), std::nullopt);
  EXPECT_EQ(expected_engine_digest(), std::string_view(BAKED_SINGBOX_SHA256));
  use_test_engine(before);
}

TEST(BakedDigest, MatchesTheShippedEngineWhenOneIsBuilt) {
  std::string_view baked = BAKED_SINGBOX_SHA256;
  auto engine = zentor::testing::bin_dir() / "sing-box";
  if (!std::filesystem::exists(engine)) {
    GTEST_SKIP() << "no engine is shipped by this build";
  }
  // SHA-256 has 32 bytes, which makes 64 hex characters. An empty digest next to a shipped engine
  // fails here, before the hashes are compared.
  ASSERT_EQ(baked.size(), 64u);
  EXPECT_EQ(compute_file_hash(engine).value(), baked);
}

}  // namespace
}  // namespace zentor::core
