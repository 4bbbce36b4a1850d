// The decoder's heap: the largest use over the whole table of streams (the
// figure is printed), the refusal when the heap cannot hold it, and every
// block given back at the end.
#include <gtest/gtest.h>
#include <stdio.h>

#include "boot/boot_globals.h"
#include "boot/heap.h"
#include "boot/host_support.h"
#include "boot/unpack.h"
#include "tests/xz/xz_test_table.h"

namespace {

constexpr size_t boot_heap_size = 64 * 1024;
// What the decoder is meant to need at most: the working memory of the
// usual embedded decoder in this configuration.
constexpr size_t heap_target = 29720;

TEST(xz_heap, largest_use_over_the_table) {
  size_t largest = 0;
  std::string where;
  for (const table_row &row : decoder_table()) {
    const bytes data = row_data(row);
    const decode_outcome o = decode_plain(row_stream(row), data.size());
    ASSERT_TRUE(o.result == xz_result_stream_end || !row.accepted) << row.name;
    if (o.heap_used > largest) {
      largest = o.heap_used;
      where = row.name;
    }
    EXPECT_EQ(o.live_after, 0) << row.name;
    EXPECT_TRUE(o.rewound) << row.name;
  }
  printf("xz decoder heap use: %zu bytes at most (%s), of a %zu-byte heap\n", largest,
         where.c_str(), boot_heap_size);
  RecordProperty("heap_bytes", static_cast<int>(largest));
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, boot_heap_size - 1);
  EXPECT_LE(largest, heap_target);
}

// The heap bytes that xz_dec_init takes.
size_t decoder_heap_need() {
  static uint8_t heap[boot_heap_size];
  host_boot_reset(heap, sizeof heap);
  const xz_hooks hooks = unpack_xz_hooks();
  xz_decoder *d = xz_dec_init(0, 0, &hooks);
  const size_t need = heap_cursor - heap_base;
  xz_dec_end(d);
  return need;
}

TEST(xz_heap, too_small_a_heap) {
  const size_t need = decoder_heap_need();
  ASSERT_GT(need, 0u);
  static uint8_t heap[boot_heap_size];
  // A block may end at the heap's last byte but one, so need + 1 is the least
  // heap that works. Every smaller one fails, with each block given back.
  for (size_t size : {size_t{0}, size_t{4}, size_t{64}, size_t{1024}, need / 2, need - 4, need - 1, need}) {
    host_boot_reset(heap, size);
    const xz_hooks hooks = unpack_xz_hooks();
    EXPECT_EQ(xz_dec_init(0, 0, &hooks), nullptr) << size;
    EXPECT_EQ(heap_live_count, 0) << size;
    // The heap has rewound: a small request starts at the base again.
    void *block = heap_alloc(4);
    EXPECT_EQ(block, size > 4 ? static_cast<void *>(heap) : nullptr) << size;
  }
  host_boot_reset(heap, need + 1);
  const xz_hooks hooks = unpack_xz_hooks();
  xz_decoder *d = xz_dec_init(0, 0, &hooks);
  EXPECT_NE(d, nullptr);
  xz_dec_end(d);
  EXPECT_EQ(heap_live_count, 0);
  EXPECT_EQ(heap_cursor, heap_base);
}

TEST(xz_heap, out_of_memory_through_the_boot_driver) {
  static uint8_t heap[boot_heap_size];
  static std::string message;
  const bytes stream = xz_compress(plain_text(100), "--check=crc32");
  bytes out(200);
  host_boot_reset(heap, decoder_heap_need() / 2);
  EXPECT_EQ(unpack_xz_buffer_bounded(stream.data(), stream.size(), out.data(), out.size(),
                                     [](const char *m) { message = m; }, nullptr),
            -1);
  EXPECT_EQ(message, "XZ decompressor ran out of memory");
}

TEST(xz_heap, only_single_call_mode) {
  static uint8_t heap[boot_heap_size];
  for (uint32_t mode : {1u, 2u, 0xFFFFFFFFu}) {
    host_boot_reset(heap, sizeof heap);
    const xz_hooks hooks = unpack_xz_hooks();
    EXPECT_EQ(xz_dec_init(mode, 1u << 20, &hooks), nullptr);
    EXPECT_EQ(heap_live_count, 0);
  }
  xz_dec_end(nullptr); // nothing to give back
}

TEST(xz_heap, blocks_given_back_after_every_outcome) {
  // Success, refusal and corruption all end with the heap empty again.
  static uint8_t heap[boot_heap_size];
  const bytes data = plain_text(5000, 9);
  bytes corrupt = xz_compress(data, "--check=crc32");
  corrupt[corrupt.size() / 2] ^= 0x55;
  const bytes inputs[] = {xz_compress(data, "--check=crc32"), xz_compress(data, "--check=sha256"),
                          corrupt, bytes(30, 'x')};
  bytes out(data.size());
  for (const bytes &in : inputs) {
    host_boot_reset(heap, sizeof heap);
    fill_crc32_byte_table();
    const xz_hooks hooks = unpack_xz_hooks();
    xz_decoder *d = xz_dec_init(0, 0, &hooks);
    ASSERT_NE(d, nullptr);
    EXPECT_GE(heap_live_count, 1);
    xz_buffer b = {in.data(), 0, in.size(), out.data(), 0, out.size()};
    xz_dec_run(d, &b);
    xz_dec_end(d);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_cursor, heap_base);
  }
}

} // namespace

namespace {

// Hooks of a caller other than the boot: the decoder must take its blocks,
// give them back and compute its CRCs only through what it was lent.
struct lent_memory {
  alignas(8) uint8_t bytes[boot_heap_size];
  size_t used;
  int live;
  int released;
};
lent_memory lent;

void *lent_alloc(int32_t size) {
  const size_t start = (lent.used + 3) & ~size_t{3};
  if (size < 0 || start + static_cast<size_t>(size) > sizeof lent.bytes)
    return nullptr;
  lent.used = start + static_cast<size_t>(size);
  ++lent.live;
  return lent.bytes + start;
}

void lent_release(void *block) {
  EXPECT_GE(static_cast<uint8_t *>(block), lent.bytes);
  EXPECT_LT(static_cast<uint8_t *>(block), lent.bytes + sizeof lent.bytes);
  --lent.live;
  ++lent.released;
}

TEST(xz_heap, the_callers_hooks_serve_the_decoder) {
  // The boot's heap is set up too small for a decoder: nothing may come from it.
  static uint8_t boot_heap[16];
  host_boot_reset(boot_heap, sizeof boot_heap);
  const bytes data = plain_text(20000, 4);
  const bytes stream = xz_compress(data, "--check=crc32");
  // The lent tables are copies; the boot's own is zeroed again, so that a
  // decoder reading it instead would fail every check.
  fill_crc32_byte_table();
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i)
    table[i] = crc32_byte_table[i];
  host_boot_reset(boot_heap, sizeof boot_heap);
  struct {
    bool sound_table;
    xz_result result;
  } const cases[] = {{true, xz_result_stream_end}, {false, xz_result_corrupt}};
  for (const auto &c : cases) {
    lent = lent_memory();
    uint32_t used_table[256];
    for (uint32_t i = 0; i < 256; ++i)
      used_table[i] = c.sound_table ? table[i] : table[i] ^ 1u;
    const xz_hooks hooks = {lent_alloc, lent_release, used_table, false};
    xz_decoder *d = xz_dec_init(0, 0, &hooks);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(lent.live, 2);
    EXPECT_EQ(heap_live_count, 0) << "nothing from the boot's heap";
    bytes out(data.size());
    xz_buffer b = {stream.data(), 0, stream.size(), out.data(), 0, out.size()};
    EXPECT_EQ(xz_dec_run(d, &b), c.result) << c.sound_table;
    if (c.sound_table) {
      EXPECT_TRUE(out == data);
    }
    xz_dec_end(d);
    EXPECT_EQ(lent.live, 0);
    EXPECT_EQ(lent.released, 2);
  }
}

} // namespace
