#include "utils/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zentor::memory {
namespace {

// Room reserved on an estimate, advised, filled only in part, then its unused
// pages given back: what was written stays, the rest reads as zero, and the
// room can still be filled.
TEST(LargeBuffers, UnusedRoomIsGivenBackAndStillUsable) {
  for (std::size_t size : {std::size_t{64} << 10, kLargeBuffer * 3 + 123}) {
    std::string block;
    block.reserve(size);
    prefer_huge_pages(block.data(), block.capacity());
    const std::size_t used = block.capacity() / 3 + 5;
    block.assign(used, 'x');
    std::fill(block.data() + used, block.data() + block.capacity(), 'y');  // room written before the estimate held
    release_unused(block.data(), used, block.capacity());
    EXPECT_EQ(block.find_first_not_of('x'), std::string::npos) << size;
    block.append(block.capacity() - used, 'z');
    EXPECT_EQ(block.size(), block.capacity()) << size;
    EXPECT_EQ(block.find('z'), used) << size;
    EXPECT_EQ(block.find_last_not_of('z'), used - 1) << size;
  }
}

}  // namespace
}  // namespace zentor::memory
