// Large buffers filled once from start to end (a store file's text, its
// records, a reply of every server).
//
// Each fresh page of such a buffer costs a trap into the kernel on first
// touch, and at 4 KiB a page a list of 100,000 servers touches some 50,000 of
// them: on a virtual machine those traps took longer than the parsing. Backed
// by 2 MiB pages where the kernel allows it, the same buffer takes a few
// hundred.
#pragma once

#include <cstddef>

namespace zentor::memory {

// Buffers at least this large get mappings of their own and the advice.
inline constexpr std::size_t kLargeBuffer = std::size_t{4} << 20;

// Makes every allocation of kLargeBuffer bytes or more a mapping of its own,
// returned to the system when freed. Without it the allocator raises its
// mapping bound as large blocks are freed and carves later ones out of its
// heap, where advised huge pages would outlive the buffer (the kernel folds
// a heap's freed pages back into huge pages) and idle memory grows. The
// program's forms call it once at start, before any large buffer exists.
void give_large_buffers_own_mappings();

// Advises the kernel to back the 2 MiB-aligned part of [data, data + size)
// with huge pages. Call it on memory just allocated and not yet written.
// A hint only: nothing changes where the kernel declines it (huge pages off,
// a buffer below kLargeBuffer), and the content of the range is never touched.
void prefer_huge_pages(const void* data, std::size_t size);

}  // namespace zentor::memory
