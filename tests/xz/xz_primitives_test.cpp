// The decoder's CRC-32 and ARM branch conversion against liblzma's.
#include <gtest/gtest.h>
#include <lzma.h>
#include <string.h>

#include "boot/boot_globals.h"
#include "boot/host_support.h"
#include "boot/unpack.h"
#include "lib/xz/xz_internal.h"
#include "tests/xz/xz_test_support.h"

namespace {

const uint32_t *boot_crc_table() {
  static uint8_t heap[64];
  host_boot_reset(heap, sizeof heap);
  fill_crc32_byte_table();
  return crc32_byte_table;
}

TEST(xz_crc32, matches_liblzma_at_every_length_and_alignment) {
  const uint32_t *table = boot_crc_table();
  const bytes data = random_bytes(70000, 51);
  // Lengths around the point where the lanes start and around multiples of
  // the lane count, from several start offsets.
  std::vector<size_t> lengths;
  for (size_t n = 0; n < 64; ++n)
    lengths.push_back(n);
  for (size_t n = 1000; n < 1100; ++n)
    lengths.push_back(n);
  for (size_t n : {4093, 4096, 4099, 65535, 65536, 69000})
    lengths.push_back(n);
  for (size_t start : {0, 1, 3}) {
    for (size_t n : lengths) {
      ASSERT_EQ(xz_crc32(table, data.data() + start, n, 0),
                lzma_crc32(data.data() + start, n, 0))
          << start << " " << n;
    }
  }
}

TEST(xz_crc32, continues_from_an_earlier_value) {
  const uint32_t *table = boot_crc_table();
  const bytes data = plain_text(9000, 52);
  for (size_t cut : {0, 1, 1500, 4500, 8999, 9000}) {
    const uint32_t first = xz_crc32(table, data.data(), cut, 0);
    EXPECT_EQ(xz_crc32(table, data.data() + cut, data.size() - cut, first),
              lzma_crc32(data.data(), data.size(), 0))
        << cut;
  }
}

// The ARM filter's output before LZMA2 (liblzma's encoder), and what a raw
// LZMA2 decoder gives back of it.
bytes arm_encoded(const bytes &data) {
  lzma_options_lzma lz;
  lzma_lzma_preset(&lz, 0);
  lzma_filter encode[] = {{LZMA_FILTER_ARM, nullptr}, {LZMA_FILTER_LZMA2, &lz},
                          {LZMA_VLI_UNKNOWN, nullptr}};
  bytes packed(data.size() * 2 + 1024);
  size_t packed_size = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(encode, nullptr, data.data(), data.size(), packed.data(),
                                   &packed_size, packed.size()),
            LZMA_OK);
  lzma_filter decode[] = {{LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
  bytes converted(data.size());
  size_t in_pos = 0, out_pos = 0;
  EXPECT_EQ(lzma_raw_buffer_decode(decode, nullptr, packed.data(), &in_pos, packed_size,
                                   converted.data(), &out_pos, converted.size()),
            LZMA_OK);
  EXPECT_EQ(out_pos, data.size());
  return converted;
}

TEST(xz_arm_filter, undoes_liblzmas_conversion) {
  for (size_t size : {0, 1, 3, 4, 7, 8, 4097, 100001}) {
    SCOPED_TRACE(size);
    const bytes code = arm_code(size);
    bytes converted = arm_encoded(code);
    if (size >= 4096) {
      EXPECT_FALSE(converted == code); // there are calls to convert
    }
    xz_arm_branch_decode(converted.data(), converted.size());
    EXPECT_TRUE(converted == code);
  }
}

TEST(xz_arm_filter, every_branch_offset_and_position) {
  // BL words (0xEB in the top byte) with offsets that wrap either way, at
  // positions where the 24-bit sums carry, among words that are no BL.
  bytes data;
  for (uint32_t i = 0; i < 20000; ++i) {
    const uint32_t offset = (i * 0x9E3779B1u) & 0xFFFFFF;
    const uint8_t top = (i % 3 == 0) ? 0xEA : 0xEB;
    data.insert(data.end(), {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                             static_cast<uint8_t>(offset >> 16), top});
  }
  data.push_back(0xEB); // a tail of fewer than four bytes is left alone
  data.push_back(0xEB);
  bytes converted = arm_encoded(data);
  xz_arm_branch_decode(converted.data(), converted.size());
  EXPECT_TRUE(converted == data);
}

} // namespace
