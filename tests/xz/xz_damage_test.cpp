// Damaged streams: every truncation point of small streams, and single-byte
// changes at every offset, in the stream header, block headers, compressed
// data, padding, check, index and footer.
#include <gtest/gtest.h>
#include <lzma.h>

#include "boot/host_support.h"
#include "boot/unpack.h"
#include "tests/xz/xz_test_support.h"

namespace {

// The options sit beside the plain data because the tests need both: args to build the stream,
// data to size the output room.
struct small_stream {
  const char *name;
  bytes data;
  std::string args;
};

// The block sizes are chosen to split the data unevenly: 2000 bytes at 700 a block make 700, 700
// and 600, and 1200 at 500 make 500, 500 and 200.
std::vector<small_stream> small_streams() {
  return {
      {"text_crc32", plain_text(1500, 3), "--check=crc32"},
      {"arm_blocks", arm_code(2000), "--check=crc32 --arm --lzma2 -T1 --block-size=700"},
      {"sizes_in_headers", plain_text(1200, 4), "--check=crc32 -T2 --block-size=500"},
      {"noise_none", random_bytes(700, 5), "--check=none"},
      {"empty", {}, "--check=crc32"},
  };
}

TEST(xz_damage, every_truncation_is_corrupt) {
  for (const small_stream &s : small_streams()) {
    SCOPED_TRACE(s.name);
    const bytes stream = xz_compress(s.data, s.args);
    // Length 0 is tried too, while the whole stream is left out because it would decode.
    for (size_t n = 0; n < stream.size(); ++n) {
      const bytes cut(stream.begin(), stream.begin() + n);
      // The cut stream ends at an inaccessible page: nothing past it is read.
      const decode_outcome ours = decode_guarded(cut, s.data.size() + 16);
      ASSERT_EQ(result_name(ours.result), result_name(xz_result_corrupt)) << "length " << n;
      ASSERT_EQ(ours.live_after, 0);
      ASSERT_NE(liblzma_decode(cut, s.data.size() + 16).ret, LZMA_OK);
    }
  }
}

// Which part of the stream an offset lies in.
enum region { in_magic, in_header, in_block_header, in_data, in_block_tail, in_index, in_footer };

// Expects an offset inside the stream. The order of the tests matters: footer offsets also lie at
// or above l.index, so the footer goes first, and both go before the block loop.
region region_of(const stream_layout &l, size_t offset) {
  if (offset < 6)
    return in_magic;
  if (offset < 12)
    return in_header;
  if (offset >= l.footer)
    return in_footer;
  if (offset >= l.index)
    return in_index;
  // Only upper bounds are tested, since blocks are in stream order: an offset in the second block
  // fails all three tests for the first and moves on.
  for (size_t i = 0; i < l.block_headers.size(); ++i) {
    if (offset < l.block_data[i])
      return in_block_header;
    if (offset < l.data_ends[i])
      return in_data;
    if (offset < l.block_ends[i])
      return in_block_tail;
  }
  return in_index;
}

TEST(xz_damage, every_changed_byte_is_caught) {
  for (const small_stream &s : small_streams()) {
    SCOPED_TRACE(s.name);
    const bytes stream = xz_compress(s.data, s.args);
    const stream_layout layout = layout_of(stream);
    // Byte 7 holds the check type, 1 for CRC-32 and 0 for none, the only two that small_streams
    // asks for.
    const bool checked = stream[7] == 1;
    for (size_t offset = 0; offset < stream.size(); ++offset) {
      // Three single-bit flips and a full inversion; no mask is zero, so the byte really changes.
      for (uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
        bytes damaged = stream;
        damaged[offset] ^= mask;
        const decode_outcome ours = decode_guarded(damaged, s.data.size() + 16);
        const reference_outcome ref = liblzma_decode(damaged, s.data.size() + 16);
        const region r = region_of(layout, offset);
        const std::string where = "offset " + std::to_string(offset) + " mask " +
                                  std::to_string(mask) + " region " + std::to_string(r);
        ASSERT_EQ(ours.live_after, 0) << where;
        if (r == in_magic) {
          ASSERT_EQ(result_name(ours.result), result_name(xz_result_bad_magic)) << where;
          continue;
        }
        if (r == in_data && !checked) {
          // Without a check a change in the data may inflate to other bytes:
          // then both decoders must agree on them.
          ASSERT_EQ(ours.result == xz_result_stream_end, ref.ret == LZMA_OK) << where;
          if (ref.ret == LZMA_OK) {
            ASSERT_TRUE(ours.out == ref.out) << where;
          }
          continue;
        }
        // Outside the block data this holds without a check as well: the headers, index and footer
        // carry their own CRC-32s, and padding must be zero.
        ASSERT_NE(ref.ret, LZMA_OK) << where;
        if (r == in_data) {
          // A changed chunk header may claim more than the output room.
          ASSERT_TRUE(ours.result == xz_result_corrupt || ours.result == xz_result_stopped_early)
              << where << " " << result_name(ours.result);
        } else {
          // A flipped check type or filter id must also come out as corrupt, not unsupported,
          // because the header's CRC-32 no longer matches.
          ASSERT_EQ(result_name(ours.result), result_name(xz_result_corrupt)) << where;
        }
      }
    }
  }
}

std::string last_message;
// Copies the text, so the test doesn't depend on how long the pointer stays valid.
void record_message(const char *message) { last_message = message; }

TEST(xz_damage, boot_messages) {
  const bytes data = plain_text(3000, 8);
  const bytes stream = xz_compress(data, "--check=crc32");
  bytes out(data.size() + 16);
  static uint8_t heap[64 * 1024];

  // Cutting 13 bytes removes the 12-byte footer and the last byte of the index.
  struct {
    const char *name;
    bytes input;
    const char *message;
  } cases[] = {
      {"changed data", [&] { bytes d = stream; d[stream.size() / 2] ^= 0x40; return d; }(),
       "XZ-compressed data is corrupt"},
      {"cut short", bytes(stream.begin(), stream.end() - 13), "XZ-compressed data is corrupt"},
      {"not xz", bytes(40, 'x'), "Input is not in the XZ format (wrong magic bytes)"},
      {"crc64", xz_compress(data, "--check=crc64"),
       "Input was encoded with settings that are not supported by this XZ decoder"},
      {"x86 filter", xz_compress(data, "--check=crc32 --x86 --lzma2"),
       "Input was encoded with settings that are not supported by this XZ decoder"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    host_boot_reset(heap, sizeof heap);
    // Neighbouring cases expect the same text, so a message left from the previous one could hide
    // a missing call.
    last_message.clear();
    size_t written = 0;
    EXPECT_EQ(unpack_xz_buffer_bounded(c.input.data(), c.input.size(), out.data(), out.size(),
                                       record_message, &written),
              -1);
    EXPECT_EQ(last_message, c.message);
  }
}

} // namespace
