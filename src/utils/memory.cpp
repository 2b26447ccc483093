#include "utils/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

extern char end;  // the end of the program's data; the heap lies above it

namespace zentor::memory {

void use_one_heap() { (void)::mallopt(M_ARENA_MAX, 1); }

namespace {

// Whether the block is one the advice goes to: large, and a mapping of its own.
bool advised(const void* data, std::size_t size) {
  if (data == nullptr || size < kLargeBuffer) return false;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto heap_begin = reinterpret_cast<std::uintptr_t>(&end);
  const auto heap_end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  return begin < heap_begin || begin >= heap_end;
}

}  // namespace

void release_unused(const void* data, std::size_t used, std::size_t size) {
  if (used >= size || !advised(data, size)) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto first = (begin + used + page - 1) & ~(page - 1);
  const auto last = (begin + size) & ~(page - 1);
  if (last <= first) return;
  // Both are hints about pages nothing holds: their answers do not matter.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_NOHUGEPAGE);
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void prefer_huge_pages(const void* data, std::size_t size) {
  static constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (!advised(data, size)) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto first = (begin + kHuge - 1) & ~(kHuge - 1);
  const auto last = (begin + size) & ~(kHuge - 1);
  if (last <= first) return;
  // The answer does not matter: a refused hint leaves ordinary pages.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace zentor::memory
