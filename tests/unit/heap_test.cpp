// The unpacker's bump heap, driven through the same GOT the image uses.
#include "boot/heap.h"

#include <gtest/gtest.h>

#include <vector>

#include "boot/boot_globals.h"
#include "boot/host_support.h"

namespace {

struct HeapTest : ::testing::Test {
  // Heap bounds deliberately not 4-byte aligned, to see the round-up.
  std::vector<uint8_t> memory = std::vector<uint8_t>(1024 + 8);
  uint8_t *base = memory.data() + 1;
  const size_t size = 1024;
  void SetUp() override { host_boot_reset(base, size); }
  uintptr_t address(const void *p) { return reinterpret_cast<uintptr_t>(p); }
  uintptr_t aligned_base() { return (address(base) + 3) & ~uintptr_t(3); }
};

TEST_F(HeapTest, FirstBlockStartsAtTheAlignedBase) {
  void *block = heap_alloc(10);
  EXPECT_EQ(address(block), aligned_base());
  EXPECT_EQ(heap_live_count, 1);
  EXPECT_EQ(heap_cursor, aligned_base() + 10);
  void *next = heap_alloc(1);
  EXPECT_EQ(address(next), aligned_base() + 12);
}

TEST_F(HeapTest, NegativeSizeChangesNothing) {
  heap_alloc(8);
  const uintptr_t cursor = heap_cursor;
  EXPECT_EQ(heap_alloc(-1), nullptr);
  EXPECT_EQ(heap_alloc(INT32_MIN), nullptr);
  EXPECT_EQ(heap_cursor, cursor);
  EXPECT_EQ(heap_live_count, 1);
}

TEST_F(HeapTest, ZeroSizeCountsAsALiveBlock) {
  heap_alloc(5);
  void *empty = heap_alloc(0);
  EXPECT_EQ(address(empty), aligned_base() + 8);
  EXPECT_EQ(heap_live_count, 2);
}

TEST_F(HeapTest, TheLastByteBelowTheLimitIsNeverHandedOut) {
  const uintptr_t limit = address(base) + size;
  const int32_t room = static_cast<int32_t>(limit - aligned_base());
  EXPECT_EQ(heap_alloc(room), nullptr) << "a block ending at the limit";
  EXPECT_EQ(heap_live_count, 0);
  // The refused request left the cursor past the limit; nothing is live, so
  // only a release would rewind it. Start again for the one-smaller request.
  host_boot_reset(base, size);
  void *block = heap_alloc(room - 1);
  EXPECT_EQ(address(block), aligned_base());
  EXPECT_EQ(heap_cursor, limit - 1);
}

TEST_F(HeapTest, ARefusalRefusesEverythingUntilTheLiveBlocksAreBack) {
  void *a = heap_alloc(100);
  void *b = heap_alloc(200);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(heap_alloc(2000), nullptr);
  EXPECT_GT(heap_cursor, heap_limit) << "the cursor stays past the refused block";
  EXPECT_EQ(heap_alloc(4), nullptr);
  heap_release(a);
  EXPECT_EQ(heap_alloc(4), nullptr) << "one block still live";
  heap_release(b);
  EXPECT_EQ(heap_cursor, heap_base);
  EXPECT_EQ(address(heap_alloc(4)), aligned_base());
}

TEST_F(HeapTest, OnlyTheLastReleaseRewinds) {
  void *a = heap_alloc(16);
  void *b = heap_alloc(16);
  const uintptr_t cursor = heap_cursor;
  heap_release(b);
  EXPECT_EQ(heap_cursor, cursor);
  EXPECT_EQ(heap_live_count, 1);
  heap_release(a);
  EXPECT_EQ(heap_live_count, 0);
  EXPECT_EQ(heap_cursor, heap_base);
}

TEST_F(HeapTest, ASizeThatWrapsTheAddressSpaceIsRefused) {
  // A heap near the top of a 32-bit space: start + size would wrap to a
  // small address below the limit.
  heap_base = UINTPTR_MAX - 64;
  heap_limit = UINTPTR_MAX - 8;
  heap_cursor = 0;
  EXPECT_EQ(heap_alloc(INT32_MAX), nullptr);
  EXPECT_EQ(heap_live_count, 0);
}

} // namespace
