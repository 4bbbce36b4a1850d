// The edges of the buffers: nothing past the stream footer is read, only the
// first of concatenated streams is decoded, and the output room given in the
// buffer record is honoured to the byte.
#include <gtest/gtest.h>
#include <lzma.h>
#include <string.h>

#include "boot/boot_globals.h"
#include "boot/host_support.h"
#include "boot/unpack.h"
#include "tests/xz/xz_test_support.h"

namespace {

struct sample {
  const char *name;
  bytes data;
  std::string args;
};

std::vector<sample> samples() {
  return {
      {"text", plain_text(20000, 41), "--check=crc32"},
      {"arm_blocks", arm_code(30000), "--check=crc32 --arm --lzma2 -T1 --block-size=7001"},
      {"noise", random_bytes(9000, 42), "--check=none"},
      {"mixed", mixed_bytes(200000, 70000), "--check=crc32"},
      {"zeros", zero_bytes(50000), "--check=crc32"},
      {"empty", {}, "--check=crc32"},
  };
}

TEST(xz_boundary, bytes_after_the_footer_are_not_read) {
  for (const sample &s : samples()) {
    SCOPED_TRACE(s.name);
    const bytes stream = xz_compress(s.data, s.args);
    // in_size reaches into the inaccessible page behind the stream, as the
    // boot's input reaches over the inflated-size word behind its stream.
    for (size_t after : {4, 100, 4096}) {
      const decode_outcome ours = decode_guarded(stream, s.data.size(), after);
      ASSERT_EQ(result_name(ours.result), result_name(xz_result_stream_end));
      EXPECT_EQ(ours.in_pos, stream.size());
      EXPECT_TRUE(ours.out == s.data);
    }
  }
}

TEST(xz_boundary, only_the_first_of_concatenated_streams) {
  const bytes a = plain_text(3000, 43);
  const bytes b = plain_text(2000, 44);
  const bytes first = xz_compress(a, "--check=crc32");
  bytes both = first;
  const bytes second = xz_compress(b, "--check=none");
  both.insert(both.end(), second.begin(), second.end());
  const decode_outcome ours = decode_guarded(both, a.size() + b.size());
  ASSERT_EQ(result_name(ours.result), result_name(xz_result_stream_end));
  EXPECT_EQ(ours.in_pos, first.size());
  EXPECT_TRUE(ours.out == a);
  // liblzma without its concatenation flag does the same.
  const reference_outcome ref = liblzma_decode(both, a.size() + b.size());
  EXPECT_EQ(ref.ret, LZMA_OK);
  EXPECT_EQ(ref.in_pos, first.size());
}

TEST(xz_boundary, stream_padding_after_the_footer_is_left_alone) {
  const bytes a = plain_text(3000, 45);
  bytes stream = xz_compress(a, "--check=crc32");
  const size_t length = stream.size();
  stream.insert(stream.end(), 8, 0);
  const decode_outcome ours = decode_guarded(stream, a.size());
  ASSERT_EQ(result_name(ours.result), result_name(xz_result_stream_end));
  EXPECT_EQ(ours.in_pos, length);
}

TEST(xz_boundary, output_room_is_honoured) {
  for (const sample &s : samples()) {
    if (s.data.empty())
      continue;
    SCOPED_TRACE(s.name);
    const bytes stream = xz_compress(s.data, s.args);
    // Exactly enough room works; any less stops, and the output buffer ends
    // at an inaccessible page, so a write past the room would fault.
    const decode_outcome exact = decode_guarded(stream, s.data.size());
    ASSERT_EQ(result_name(exact.result), result_name(xz_result_stream_end));
    EXPECT_TRUE(exact.out == s.data);
    const size_t n = s.data.size();
    for (size_t room : {size_t{0}, size_t{1}, n / 3, n / 2, n - 4, n - 1}) {
      const decode_outcome short_room = decode_guarded(stream, room);
      EXPECT_EQ(result_name(short_room.result), result_name(xz_result_stopped_early))
          << "room " << room;
      EXPECT_LE(short_room.out.size(), room);
      // Blocks behind the ARM filter are converted only once they are whole.
      if (s.args.find("--arm") == std::string::npos) {
        EXPECT_TRUE(std::equal(short_room.out.begin(), short_room.out.end(), s.data.begin()));
      }
      EXPECT_EQ(short_room.live_after, 0);
    }
  }
}

TEST(xz_boundary, every_output_room_of_a_small_stream) {
  const bytes data = plain_text(1500, 46);
  const bytes stream = xz_compress(data, "--check=crc32 -T1 --block-size=400");
  for (size_t room = 0; room < data.size(); ++room) {
    const decode_outcome ours = decode_guarded(stream, room);
    ASSERT_EQ(result_name(ours.result), result_name(xz_result_stopped_early)) << room;
  }
  EXPECT_EQ(decode_guarded(stream, data.size()).result, xz_result_stream_end);
}

TEST(xz_boundary, unbounded_output_size) {
  // The boot passes all ones as the output size; so may a host caller with
  // a 64-bit size. Neither may overflow a position.
  const bytes data = plain_text(40000, 47);
  const bytes stream = xz_compress(data, "--check=crc32 --arm --lzma2");
  static uint8_t heap[64 * 1024];
  for (size_t out_size : {size_t{0xFFFFFFFFu}, SIZE_MAX}) {
    guarded_region out = guarded_alloc(data.size());
    host_boot_reset(heap, sizeof heap);
    size_t written = 0;
    EXPECT_EQ(unpack_xz_buffer_bounded(stream.data(), stream.size(), out.data, out_size,
                                       [](const char *) { ADD_FAILURE(); }, &written),
              0);
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(memcmp(out.data, data.data(), data.size()), 0);
    guarded_unmap(&out);
  }
}

TEST(xz_boundary, boot_entry_with_the_size_word_behind_the_stream) {
  // unpack_xz_buffer as the boot calls it: the input runs on over the
  // 4-byte inflated size that follows the stream, the output is unbounded.
  const bytes data = arm_code(60000);
  bytes input = xz_compress(data, "--check=crc32 --arm --lzma2=preset=9");
  uint8_t size_word[4];
  put_le32(size_word, static_cast<uint32_t>(data.size()));
  input.insert(input.end(), size_word, size_word + 4);
  bytes out(data.size());
  static uint8_t heap[64 * 1024];
  host_boot_reset(heap, sizeof heap);
  EXPECT_EQ(unpack_xz_buffer(input.data(), static_cast<uint32_t>(input.size()), out.data(),
                             [](const char *) { ADD_FAILURE(); }),
            0);
  EXPECT_TRUE(out == data);
}

TEST(xz_boundary, output_full_through_the_boot_driver) {
  const bytes data = plain_text(20000, 48);
  const bytes stream = xz_compress(data, "--check=crc32");
  static uint8_t heap[64 * 1024];
  static std::string message;
  guarded_region out = guarded_alloc(data.size() - 1);
  host_boot_reset(heap, sizeof heap);
  EXPECT_EQ(unpack_xz_buffer_bounded(stream.data(), stream.size(), out.data, data.size() - 1,
                                     [](const char *m) { message = m; }, nullptr),
            -1);
  EXPECT_EQ(message, "XZ-compressed data is corrupt");
  guarded_unmap(&out);
}

TEST(xz_boundary, the_size_word_bounds_the_boots_output) {
  // The packed kernel as the image carries it: the stream, then the size
  // word. The output room ends at an inaccessible page right after the
  // bytes the word promises, so a decoder that wrote past the word's bound
  // would fault here rather than pass.
  const bytes data = arm_code(150000);
  const bytes stream = xz_compress(data, "--check=crc32 --arm --lzma2=preset=6");
  const uint32_t n = static_cast<uint32_t>(data.size());
  struct {
    uint32_t size_word;
    const char *message; // null: inflates
  } const cases[] = {
      {n, nullptr},
      {n + 1, nullptr},
      {n + 4096, nullptr},
      {n - 1, "XZ-compressed data is corrupt"},
      {n - 4096, "XZ-compressed data is corrupt"},
      {1, "XZ-compressed data is corrupt"},
      {0, "XZ-compressed data is corrupt"},
  };
  static uint8_t heap[64 * 1024];
  static std::string message;
  for (const auto &c : cases) {
    bytes packed = stream;
    packed.resize(stream.size() + 4);
    put_le32(packed.data() + stream.size(), c.size_word);
    EXPECT_EQ(read_inflated_size_word(packed.data(), packed.data() + packed.size()), c.size_word);
    guarded_region out = guarded_alloc(c.size_word);
    host_boot_reset(heap, sizeof heap, packed.data(), packed.data() + packed.size());
    message.clear();
    const int result = unpack_packed_kernel(packed.data(), packed.data() + packed.size(), out.data,
                                            [](const char *m) { message = m; });
    if (c.message == nullptr) {
      EXPECT_EQ(result, 0) << c.size_word;
      EXPECT_EQ(message, "") << c.size_word;
      EXPECT_EQ(memcmp(out.data, data.data(), data.size()), 0) << c.size_word;
    } else {
      EXPECT_EQ(result, -1) << c.size_word;
      EXPECT_EQ(message, c.message) << c.size_word;
    }
    EXPECT_EQ(heap_live_count, 0) << c.size_word;
    guarded_unmap(&out);
  }
}

TEST(xz_boundary, a_size_word_at_any_alignment) {
  // The word follows the stream directly, so it may start at any address.
  const uint8_t bytes_in[] = {0xAA, 0x78, 0x56, 0x34, 0x12, 0x9A, 0xBC, 0xDE, 0xF0};
  for (size_t end = 4; end <= sizeof bytes_in; ++end) {
    const uint8_t *p = bytes_in + end - 4;
    const uint32_t expected = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24);
    EXPECT_EQ(read_inflated_size_word(bytes_in, bytes_in + end), expected) << end;
  }
  EXPECT_EQ(read_inflated_size_word(bytes_in, bytes_in + 3), 0u) << "no room for the word";
}

} // namespace
