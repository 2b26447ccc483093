#include "utils/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace zentor::memory {

void give_large_buffers_own_mappings() { (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBuffer)); }

void prefer_huge_pages(const void* data, std::size_t size) {
  static constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (data == nullptr || size < kLargeBuffer) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto first = (begin + kHuge - 1) & ~(kHuge - 1);
  const auto last = (begin + size) & ~(kHuge - 1);
  if (last <= first) return;
  // The answer does not matter: a refused hint leaves ordinary pages.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace zentor::memory
