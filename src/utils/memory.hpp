// The allocator's set-up, and large buffers filled once from start to end (a
// store file's text, its records, a reply of every server).
//
// Each fresh page of such a buffer costs a trap into the kernel on first
// touch, and at 4 KiB a page a list of 100,000 servers touches some 50,000 of
// them: on a virtual machine those traps took longer than the parsing. Backed
// by 2 MiB pages where the kernel allows it, the same buffer takes a few
// hundred.
#pragma once

#include <cstddef>

namespace zentor::memory {

// Buffers at least this large are worth the advice.
inline constexpr std::size_t kLargeBuffer = std::size_t{4} << 20;

// Makes every thread allocate from the one heap. The trim after a quiet spell
// (commands::router) returns the freed memory of that heap, its top
// included, while a thread's heap of its own would keep a freed top (a
// reply of thousands of servers) resident for good. The program's forms call
// it once at start (a thread that already has a heap keeps it).
void use_one_heap();

// Advises the kernel to back the 2 MiB-aligned part of [data, data + size)
// with huge pages, when the block is a mapping of its own (the allocator maps
// large blocks apart from its heap until it has seen blocks of that size
// freed, as on the first calls of a process). Call it on memory just
// allocated and not yet written. A block inside the heap gets no advice: the
// kernel would keep folding the heap's pages, freed ones included, into huge
// pages long after the block is gone. A hint only: nothing changes where the
// kernel declines it, and the content of the range is never touched.
void prefer_huge_pages(const void* data, std::size_t size);

// For a block given that advice and then filled only to `used` of its `size`
// bytes (room reserved on an estimate): gives the pages past `used` back and
// withdraws the advice from them, so that a huge page the filling only began
// is not kept whole for as long as the block lives. Nothing for a block the
// advice was not given to.
void release_unused(const void* data, std::size_t used, std::size_t size);

}  // namespace zentor::memory
