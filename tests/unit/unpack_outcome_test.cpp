// The boot's reading of the decoder's outcomes, and its CRC-32 table.
#include "boot/unpack.h"

#include <gtest/gtest.h>

#include "boot/boot_globals.h"
#include "boot/host_support.h"
#include "lib/xz/xz.h"

namespace {

// Null stands for success and belongs to the stream end alone. Stopping early reads as corrupt
// data, and even the plain ok result counts as a decoder bug here, as do the values 9 and -1.
TEST(UnpackOutcome, EveryResultMapsToTheBootsMessage) {
  struct {
    int result;
    const char *message;
  } const cases[] = {
      {xz_result_stream_end, nullptr},
      {xz_result_out_of_memory, "XZ decompressor ran out of memory"},
      {xz_result_bad_magic, "Input is not in the XZ format (wrong magic bytes)"},
      {xz_result_unsupported,
       "Input was encoded with settings that are not supported by this XZ decoder"},
      {xz_result_corrupt, "XZ-compressed data is corrupt"},
      {xz_result_stopped_early, "XZ-compressed data is corrupt"},
      {xz_result_ok, "Bug in the XZ decompressor"},
      {xz_result_unsupported_check, "Bug in the XZ decompressor"},
      {xz_result_memory_limit, "Bug in the XZ decompressor"},
      {9, "Bug in the XZ decompressor"},
      {-1, "Bug in the XZ decompressor"},
  };
  for (const auto &c : cases) {
    const char *got = unpack_outcome_message(c.result);
    // Success is checked as a null pointer, the other results by their text, so the messages need
    // not share an address.
    if (c.message == nullptr)
      EXPECT_EQ(got, nullptr) << c.result;
    else
      EXPECT_STREQ(got, c.message) << c.result;
  }
}

TEST(UnpackOutcome, Crc32TableIsTheReflectedIeeeTable) {
  uint8_t heap[16];
  host_boot_reset(heap, sizeof heap);
  fill_crc32_byte_table();
  EXPECT_EQ(crc32_byte_table[0], 0u);
  // Entry 128 is the polynomial itself: seven shifts bring 0x80 down to 1, and the eighth shifts
  // that bit out and XORs the polynomial in.
  EXPECT_EQ(crc32_byte_table[128], 0xEDB88320u);
  EXPECT_EQ(crc32_byte_table[1], 0x77073096u);
  EXPECT_EQ(crc32_byte_table[255], 0x2D02EF8Du);
  // The table gives the CRC-32 of "123456789", the standard check value.
  uint32_t crc = 0xFFFFFFFFu;
  // The low byte of the CRC XOR the character picks the entry, and the rest moves down 8 bits. For
  // '1' that index is 0xFF ^ 0x31 = 0xCE.
  for (const char *p = "123456789"; *p; ++p)
    crc = crc32_byte_table[(crc ^ uint8_t(*p)) & 0xFF] ^ (crc >> 8);
  EXPECT_EQ(crc ^ 0xFFFFFFFFu, 0xCBF43926u);
}

} // namespace
