// anl_plothpool on blocks with guard bytes on both sides.
#include "allocator/ploth.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xCC;
constexpr uint8_t kOldByte = 0x5A;  // what the block held before

/// A block of `size` bytes filled with kOldByte between two guards.
struct GuardedBlock {
  // The whole buffer starts as guard bytes, then the middle is overwritten, so for size 8 the
  // block is bytes 16 to 23 and the second guard starts at 24.
  explicit GuardedBlock(size_t size) : bytes(kGuard + size + kGuard, kGuardByte), size(size) {
    memset(block(), kOldByte, size);
  }
  uint8_t *block() { return bytes.data() + kGuard; }
  uint32_t word_at(size_t offset) {
    // Copied out with memcpy because the offset need not be aligned; offset + 4 must stay within
    // the block, or guard bytes are read as part of the word.
    uint32_t w;
    memcpy(&w, block() + offset, 4);
    return w;
  }
  bool guards_intact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (bytes[i] != kGuardByte || bytes[kGuard + size + i] != kGuardByte) return false;
    }
    return true;
  }
  // With offset equal to size the loop does not run and the result is true, as for the 8-byte
  // block, which has no body.
  bool block_untouched_from(size_t offset) {
    for (size_t i = offset; i < size; ++i) {
      if (block()[i] != kOldByte) return false;
    }
    return true;
  }
  std::vector<uint8_t> bytes;
  size_t size;
};

TEST(PlothPool, WritesHeaderAndNothingElse) {
  // 8 is the smallest accepted size and gives body_bytes 0; 9 gives a body of a single byte.
  for (uint32_t size : {8u, 9u, 64u}) {
    SCOPED_TRACE(testing::Message() << "block of " << size << " bytes");
    GuardedBlock b(size);
    anl_plothpool(b.block(), size);
    EXPECT_EQ(b.word_at(0), 0u);
    EXPECT_EQ(b.word_at(4), size - 8);
    EXPECT_TRUE(b.block_untouched_from(8)) << "the body was written";
    EXPECT_TRUE(b.guards_intact()) << "bytes outside the block were written";
  }
}

TEST(PlothPool, SecondPreparationRewritesHeader) {
  GuardedBlock b(64);
  anl_plothpool(b.block(), 64);
  // An allocator has since worked the pool and changed its header.
  const uint32_t used[2] = {0xDEADBEEF, 12};
  // Both words now differ from a fresh header, so the checks below pass only if the second call
  // writes them again.
  memcpy(b.block(), used, sizeof used);
  anl_plothpool(b.block(), 64);
  EXPECT_EQ(b.word_at(0), 0u);
  EXPECT_EQ(b.word_at(4), 56u);
  EXPECT_TRUE(b.block_untouched_from(8));
  EXPECT_TRUE(b.guards_intact());
}

TEST(PlothPool, RefusesSizesBelowHeaderAndNullBlock) {
  // At size 0 there are no block bytes to compare, so only the guards can reveal a write.
  for (uint32_t size = 0; size < 8; ++size) {
    GuardedBlock b(size);
    anl_plothpool(b.block(), size);
    EXPECT_TRUE(b.block_untouched_from(0)) << "size " << size << " wrote into the block";
    EXPECT_TRUE(b.guards_intact()) << "size " << size << " wrote past the block";
  }
  // Writing through a null block would crash the test here.
  anl_plothpool(nullptr, 64);
}

TEST(PlothPool, UnalignedBlock) {
  // One byte to skip plus a 16-byte pool, whose body_bytes is 16 - 8 = 8.
  GuardedBlock b(17);
  anl_plothpool(b.block() + 1, 16);
  EXPECT_EQ(b.block()[0], kOldByte);
  uint32_t words[2];
  memcpy(words, b.block() + 1, 8);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 8u);
  EXPECT_TRUE(b.guards_intact());
}

}  // namespace
