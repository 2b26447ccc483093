/*
 * Hashes files with SHA-256 through OpenSSL and compares the hexadecimal text with an expected
 * digest. One process-wide slot, guarded by its mutex, can put a test engine's digest in place of
 * the built-in one. The comparison does not consult that slot: its caller passes the expected
 * digest in, for example from expected_engine_digest.
 */
#include "core/integrity.hpp"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "utils/log.hpp"
#include "utils/process.hpp"

namespace zentor::core {
namespace {
constexpr std::string_view kTarget = "zentor_lib::core::sidecar";

// Frees an OpenSSL digest context on every way out.
struct DigestContext {
  // May be null when memory runs out; compute_file_hash checks for that, and freeing null does
  // nothing.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// Path and digest are replaced together under the mutex, so the digest held always belongs to the
// path held.
struct TestEngine {
  std::mutex mutex;
  std::optional<std::filesystem::path> path;
  std::string digest;
};

TestEngine& test_engine_slot() {
  static TestEngine slot;
  return slot;
}
}  // namespace

void use_test_engine(std::optional<std::filesystem::path> engine) {
  std::string digest;
  if (engine) {
    // Hashed before the lock is taken, so readers of the slot do not wait for the file. The digest
    // is fixed here: later changes to the file do not alter it.
    auto hashed = compute_file_hash(*engine);
    // Not hexadecimal, so no file's digest equals it.
    digest = hashed ? *hashed : "unreadable test engine: " + hashed.error();
  }
  auto& slot = test_engine_slot();
  std::lock_guard lock(slot.mutex);
  slot.path = std::move(engine);
  slot.digest = std::move(digest);
}

std::optional<std::filesystem::path> test_engine() {
  auto& slot = test_engine_slot();
  std::lock_guard lock(slot.mutex);
  return slot.path;
}

std::string expected_engine_digest() {
  auto& slot = test_engine_slot();
  std::lock_guard lock(slot.mutex);
  return slot.path ? slot.digest : std::string(BAKED_SINGBOX_SHA256);
}

std::expected<std::string, std::string> compute_file_hash(const std::filesystem::path& path) {
  std::error_code ec;
  // On Linux a directory can be opened for reading and fails only at the read, so it is refused up
  // front. An error of this query itself counts as "no directory" and is left for the open to
  // report.
  if (std::filesystem::is_directory(path, ec)) {
    return std::unexpected("IO error: " + process::os_error_text(EISDIR));
  }
  // The stream does not say why an open failed. Clearing errno keeps a stale code out of the
  // message; if none is set, EIO stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno != 0 ? errno : EIO;
    return std::unexpected("IO error: " + process::os_error_text(err));
  }
  // The engine is tens of megabytes: it is hashed as it is read, never held whole.
  DigestContext digest_context;
  if (digest_context.ctx == nullptr || EVP_DigestInit_ex(digest_context.ctx, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("IO error: SHA-256 digest unavailable"));
  }
  std::vector<char> chunk(1 << 16);
  // The last, short read fails but still delivers bytes, which gcount reveals: 70000 bytes are
  // hashed as 65536 and then 4464.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    if (EVP_DigestUpdate(digest_context.ctx, chunk.data(), static_cast<std::size_t>(in.gcount())) != 1) {
      return std::unexpected(std::string("IO error: SHA-256 digest unavailable"));
    }
  }
  // Reaching the end does not set the bad state. Without this test a read error could pass as the
  // digest of a shorter file.
  if (in.bad()) return std::unexpected("IO error: " + process::os_error_text(EIO));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(digest_context.ctx, digest, &len) != 1) {
    return std::unexpected(std::string("IO error: SHA-256 digest unavailable"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(len * 2);
  // High half first, in lower case: 0x4f becomes "4f", and the 32 bytes give 64 characters. The
  // comparison is case-sensitive, so expected digests must be lower case too.
  for (unsigned int i = 0; i < len; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0f]);
  }
  return text;
}

std::expected<void, std::string> verify_file_against_baked_hash(const std::filesystem::path& path,
                                                                std::string_view expected) {
  if (expected.empty()) {
    log::warn(kTarget, "baked hash empty; skipping verification for {}", path.string());
    return {};
  }
  auto got = compute_file_hash(path);
  if (!got) return std::unexpected(fmt::format("integrity check failed: {}", got.error()));
  // Every byte is compared, so the time taken says nothing about where they differ.
  unsigned char diff = expected.size() == got->size() ? 0 : 1;
  std::size_t n = std::min(expected.size(), got->size());
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(expected[i] ^ (*got)[i]);
  if (diff != 0) return std::unexpected(fmt::format("integrity check failed: expected={} got={}", expected, *got));
  return {};
}

}  // namespace zentor::core
