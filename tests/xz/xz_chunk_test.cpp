// LZMA2 chunks put together by hand from xz's raw output: dictionary resets,
// state resets and property changes inside one block, and chunk sequences
// that must be refused. liblzma decodes every stream too and must agree.
#include <gtest/gtest.h>
#include <lzma.h>

#include "tests/xz/xz_test_support.h"

namespace {

// The chunks of raw LZMA2 data, without its end marker.
std::vector<bytes> chunks_of(const bytes &lzma2) {
  std::vector<bytes> out;
  size_t pos = 0;
  while (lzma2.at(pos) != 0) {
    const uint8_t c = lzma2[pos];
    size_t n;
    if (c < 0x80)
      n = 3 + ((static_cast<size_t>(lzma2[pos + 1]) << 8) | lzma2[pos + 2]) + 1;
    else
      n = 5 + (c >= 0xC0 ? 1 : 0) + ((static_cast<size_t>(lzma2[pos + 3]) << 8) | lzma2[pos + 4]) + 1;
    out.emplace_back(lzma2.begin() + pos, lzma2.begin() + pos + n);
    pos += n;
  }
  return out;
}

bytes join(const std::vector<bytes> &parts) {
  bytes out;
  for (const bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An LZMA chunk made with new properties (0xC0 or above) given another
// control: below 0xC0 the properties byte goes.
bytes with_control(const bytes &chunk, uint8_t control) {
  bytes c = chunk;
  EXPECT_GE(c[0], 0xC0);
  const uint8_t size_bits = c[0] & 0x1F;
  if (control < 0xC0)
    c.erase(c.begin() + 5);
  c[0] = static_cast<uint8_t>(control | size_bits);
  return c;
}

// The one chunk of a small piece of data packed alone.
bytes only_chunk(const bytes &data, const std::string &args) {
  const std::vector<bytes> c = chunks_of(raw_lzma2(data, args));
  EXPECT_EQ(c.size(), 1u);
  return c.at(0);
}

const bytes end_marker = {0x00};

void expect_inflates(const bytes &lzma2, const bytes &expected, uint8_t dict_props = 0x16) {
  const bytes stream = make_lzma2_stream(lzma2, expected, 1, dict_props);
  const decode_outcome ours = decode_guarded(stream, expected.size() + 16);
  ASSERT_EQ(result_name(ours.result), result_name(xz_result_stream_end));
  EXPECT_EQ(ours.in_pos, stream.size());
  EXPECT_TRUE(ours.out == expected);
  const reference_outcome ref = liblzma_decode(stream, expected.size() + 16);
  EXPECT_EQ(ref.ret, LZMA_OK);
  EXPECT_TRUE(ref.out == expected);
}

// Refused as corrupt by this decoder and refused by liblzma.
void expect_corrupt(const bytes &lzma2, const bytes &inflated, uint8_t dict_props = 0x16) {
  const bytes stream = make_lzma2_stream(lzma2, inflated, 1, dict_props);
  const decode_outcome ours = decode_guarded(stream, inflated.size() + 4096);
  EXPECT_EQ(result_name(ours.result), result_name(xz_result_corrupt));
  EXPECT_NE(liblzma_decode(stream, inflated.size() + 4096).ret, LZMA_OK);
}

// Text whose length is a multiple of 16, so that a chunk packed on its own
// starts at the same position state and literal position after it.
const bytes text_a = plain_text(4096, 11);
const bytes text_b = plain_text(3000, 12);
const bytes noise = random_bytes(2000, 13);

bytes cat(const bytes &a, const bytes &b) {
  bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(xz_chunks, dictionary_reset_inside_a_block) {
  // The second piece starts with a dictionary reset of its own (0xE0).
  const bytes a = raw_lzma2(text_a);
  const bytes b = raw_lzma2(text_b);
  ASSERT_GE(b[0], 0xE0);
  expect_inflates(join({bytes(a.begin(), a.end() - 1), b}), cat(text_a, text_b));
}

TEST(xz_chunks, uncompressed_chunks_with_and_without_reset) {
  const bytes u = only_chunk(noise, "--lzma2=preset=6");
  ASSERT_EQ(u[0], 0x01);
  bytes u2 = u;
  u2[0] = 0x02;
  // 0x01 resets the dictionary, 0x02 continues it; then new properties
  // (lc = 0: the LZMA data was packed with no byte before it).
  const bytes l = only_chunk(text_a, "--lzma2=preset=6,lc=0");
  expect_inflates(join({u, u2, with_control(l, 0xC0), end_marker}),
                  cat(cat(noise, noise), text_a));
}

TEST(xz_chunks, state_reset_after_an_uncompressed_chunk) {
  // Text, noise as an uncompressed chunk that keeps the dictionary, then
  // LZMA data with a state reset only (the properties stay).
  const bytes first = raw_lzma2(text_a, "--lzma2=preset=6,lc=0,lp=0,pb=0");
  const bytes u = only_chunk(random_bytes(512, 3), "--lzma2=preset=6");
  bytes u2 = u;
  u2[0] = 0x02;
  const bytes again = only_chunk(text_b, "--lzma2=preset=6,lc=0,lp=0,pb=0");
  expect_inflates(join({bytes(first.begin(), first.end() - 1), u2, with_control(again, 0xA0),
                        end_marker}),
                  cat(cat(text_a, random_bytes(512, 3)), text_b));
}

TEST(xz_chunks, property_change_without_dictionary_reset) {
  // New lc/lp/pb with a state reset (0xC0). With lc = 0 the byte before the
  // chunk does not matter, and text_a's length keeps the positions aligned.
  const bytes a = raw_lzma2(text_a, "--lzma2=preset=6,lc=3,lp=0,pb=2");
  const bytes b = only_chunk(text_b, "--lzma2=preset=6,lc=0,lp=2,pb=3");
  expect_inflates(join({bytes(a.begin(), a.end() - 1), with_control(b, 0xC0), end_marker}),
                  cat(text_a, text_b));
}

TEST(xz_chunks, state_reset_keeps_properties) {
  const bytes a = raw_lzma2(text_a, "--lzma2=preset=6,lc=0,lp=1,pb=1");
  const bytes b = only_chunk(text_b, "--lzma2=preset=6,lc=0,lp=1,pb=1");
  expect_inflates(join({bytes(a.begin(), a.end() - 1), with_control(b, 0xA0), end_marker}),
                  cat(text_a, text_b));
}

TEST(xz_chunks, empty_lzma2_data) {
  expect_inflates(end_marker, {});
}

TEST(xz_chunks, first_chunk_must_reset_the_dictionary) {
  const bytes l = only_chunk(text_a, "--lzma2=preset=6");
  for (uint8_t control : {0x80, 0xA0, 0xC0}) {
    SCOPED_TRACE(control);
    expect_corrupt(join({with_control(l, control), end_marker}), text_a);
  }
  bytes u = only_chunk(noise, "--lzma2=preset=6");
  u[0] = 0x02;
  expect_corrupt(join({u, end_marker}), noise);
}

TEST(xz_chunks, lzma_chunk_needs_properties_after_a_dictionary_reset) {
  const bytes u = only_chunk(noise, "--lzma2=preset=6");
  const bytes l = only_chunk(text_a, "--lzma2=preset=6");
  for (uint8_t control : {0x80, 0xA0}) {
    SCOPED_TRACE(control);
    expect_corrupt(join({u, with_control(l, control), end_marker}), cat(noise, text_a));
  }
  // The same after an LZMA chunk that resets the dictionary is fine: it
  // brings the properties itself.
  expect_inflates(join({with_control(l, 0xE0), with_control(l, 0xE0), end_marker}),
                  cat(text_a, text_a));
}

TEST(xz_chunks, bad_control_bytes) {
  const bytes l = only_chunk(text_a, "--lzma2=preset=6");
  for (int control = 0x03; control < 0x80; control += 0x11) {
    SCOPED_TRACE(control);
    expect_corrupt(join({l, bytes{static_cast<uint8_t>(control), 0, 0, 0}, end_marker}), text_a);
  }
}

TEST(xz_chunks, bad_properties_byte) {
  const bytes l = only_chunk(text_a, "--lzma2=preset=6");
  // 225 and above are no lc/lp/pb at all; lc + lp may not exceed 4.
  for (uint8_t props : {225, 255, 4 * 9 + 1 /* lp 4 lc 1 */, 2 * 9 + 3 /* lp 2 lc 3 */}) {
    SCOPED_TRACE(props);
    bytes c = l;
    c[5] = props;
    expect_corrupt(join({c, end_marker}), text_a);
  }
}

TEST(xz_chunks, wrong_chunk_sizes) {
  const bytes l = only_chunk(text_a, "--lzma2=preset=6");
  const size_t unpacked = (((l[0] & 0x1F) << 16) | (l[1] << 8) | l[2]) + 1;
  const size_t packed = ((l[3] << 8) | l[4]) + 1;
  for (int du : {-1, 1}) {
    for (int dp : {-1, 0, 1}) {
      if (du == 0 && dp == 0)
        continue;
      SCOPED_TRACE(std::to_string(du) + "/" + std::to_string(dp));
      bytes c = l;
      const size_t u = unpacked - 1 + du;
      const size_t p = packed - 1 + dp;
      c[0] = static_cast<uint8_t>((c[0] & 0xE0) | (u >> 16));
      c[1] = static_cast<uint8_t>(u >> 8);
      c[2] = static_cast<uint8_t>(u);
      c[3] = static_cast<uint8_t>(p >> 8);
      c[4] = static_cast<uint8_t>(p);
      if (dp > 0)
        c.push_back(0);
      if (dp < 0)
        c.pop_back();
      expect_corrupt(join({c, end_marker}), text_a);
    }
  }
}

TEST(xz_chunks, range_coder_must_start_with_a_zero_byte) {
  bytes l = only_chunk(text_a, "--lzma2=preset=6");
  ASSERT_EQ(l[6], 0x00);
  l[6] = 0x01;
  expect_corrupt(join({l, end_marker}), text_a);
}

TEST(xz_chunks, range_coder_too_short) {
  // An LZMA chunk with fewer than the five bytes that start the range coder.
  for (uint8_t packed : {1, 4}) {
    bytes c = {0xE0, 0x00, 0x00, 0x00, static_cast<uint8_t>(packed - 1), 0x5D};
    c.insert(c.end(), packed, 0);
    expect_corrupt(join({c, end_marker}), bytes(1, 0));
  }
}

TEST(xz_chunks, missing_end_marker) {
  const bytes a = raw_lzma2(text_a);
  const bytes stream = make_lzma2_stream(bytes(a.begin(), a.end() - 1), text_a);
  // Without the end marker the block's padding and check are read as the
  // next control bytes; either way the stream is corrupt.
  EXPECT_EQ(result_name(decode_guarded(stream, text_a.size()).result),
            result_name(xz_result_corrupt));
}

TEST(xz_chunks, distance_beyond_the_dictionary) {
  // Text that repeats at a distance of 6000 bytes, packed with a 64 KiB
  // dictionary, but declared with 4 KiB: the match reaches too far back.
  bytes data = plain_text(6000, 21);
  data.insert(data.end(), data.begin(), data.end());
  const bytes lzma2 = raw_lzma2(data, "--lzma2=preset=6,dict=64KiB");
  expect_inflates(lzma2, data, 0x08); // 64 KiB
  expect_corrupt(lzma2, data, 0x00);  // 4 KiB
}

TEST(xz_chunks, distance_up_to_the_dictionary_size) {
  // Noise that repeats after `period` bytes: every match reaches back exactly
  // that far. With a 4 KiB dictionary 4096 bytes back is the limit.
  for (size_t period : {4095, 4096, 4097}) {
    SCOPED_TRACE(period);
    const bytes unit = random_bytes(period, 3);
    bytes data = cat(cat(unit, unit), bytes(unit.begin(), unit.begin() + 100));
    const bytes lzma2 = raw_lzma2(data, "--lzma2=preset=6,dict=64KiB");
    if (period <= 4096)
      expect_inflates(lzma2, data, 0x00);
    else
      expect_corrupt(lzma2, data, 0x00);
  }
}

} // namespace
