#include "utils/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

extern char end;  // the end of the program's data; the heap lies above it

namespace zentor::memory {

void use_one_heap() { (void)::mallopt(M_ARENA_MAX, 1); }

void prefer_huge_pages(const void* data, std::size_t size) {
  static constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (data == nullptr || size < kLargeBuffer) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto heap_begin = reinterpret_cast<std::uintptr_t>(&end);
  const auto heap_end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  if (begin >= heap_begin && begin < heap_end) return;
  const auto first = (begin + kHuge - 1) & ~(kHuge - 1);
  const auto last = (begin + size) & ~(kHuge - 1);
  if (last <= first) return;
  // The answer does not matter: a refused hint leaves ordinary pages.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace zentor::memory
