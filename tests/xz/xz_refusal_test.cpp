// Hand-made streams, each with one thing wrong or unsupported and every CRC
// put right, so that the thing itself is what the decoder must catch.
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <utility>

#include "tests/xz/xz_test_support.h"

namespace {

// These globals are initialised in the order they are written, and lzma2 is compressed from text,
// so text has to stay above it.
const bytes text = plain_text(5000, 31);
const bytes lzma2 = raw_lzma2(text);

// Writes seven bits at a time, lowest first, with the high bit set on every byte but the last.
// 5000 becomes 0x88 0x27: the low seven bits are 8, and 5000 >> 7 is 39. Zero still takes one
// byte.
void put_vli(bytes *out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<uint8_t>(value));
}

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A one-block stream with the given block header fields (after the flags).
bytes stream_with_header(uint8_t flags, const bytes &fields, size_t padding = 0,
                         const bytes &data = lzma2, const bytes &inflated = text) {
  // The check type is 1, CRC-32. make_stream works out the index from the header and data it is
  // given, so a wrong field in the header leaves the rest of the stream consistent.
  return make_stream(1, {{make_block_header(flags, fields, padding), data, inflated}});
}

bytes vli(uint64_t value) {
  bytes f;
  put_vli(&f, value);
  return f;
}

// Replaces the index of a stream by one with these records (and the given
// count), with padding, CRC and the footer's backward size made right.
bytes with_index(const bytes &stream, const std::vector<std::pair<uint64_t, uint64_t>> &records,
                 uint64_t count, uint8_t padding_byte = 0) {
  // The cut point is read from the stream's present index and footer, so the stream passed in must
  // still be well formed.
  const stream_layout l = layout_of(stream);
  bytes out(stream.begin(), stream.begin() + l.index);
  // The index starts with a zero byte where a block header would have its size byte, which is how
  // the two are told apart.
  bytes index = {0x00};
  put_vli(&index, count);
  for (const auto &r : records) {
    put_vli(&index, r.first);
    put_vli(&index, r.second);
  }
  bool padded = false;
  while (index.size() % 4 != 0) {
    index.push_back(padding_byte);
    padded = true;
  }
  // A nonzero padding byte only tests something if the index needed padding. Without this check
  // such a row could hold a perfectly good index.
  EXPECT_TRUE(padding_byte == 0 || padded);
  index.resize(index.size() + 4);
  put_le32(&index[index.size() - 4], crc32_of(index.data(), index.size() - 4));
  out.insert(out.end(), index.begin(), index.end());
  // The footer's flags and magic are kept from the old stream. The backward size must be written
  // before the CRC, which covers it and the flags. It counts four-byte units less one, so a
  // 12-byte index gives 2.
  bytes footer(stream.end() - 12, stream.end());
  put_le32(&footer[4], static_cast<uint32_t>(index.size() / 4 - 1));
  put_le32(&footer[0], crc32_of(&footer[4], 6));
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

// One row of the table: a stream, the result the decoder must give, and whether liblzma should
// agree that it is good or bad.
struct refusal {
  std::string name;
  bytes stream;
  xz_result expected;
  int liblzma_accepts; // 1 yes, 0 no, -1 not asked (a filter it has, a huge dictionary)
  bytes inflated;      // what a good stream inflates to, when not the text
};

// Googletest finds this by argument-dependent lookup and shows a failing row by its name instead
// of dumping the struct's bytes.
void PrintTo(const refusal &r, std::ostream *os) { *os << r.name; }

refusal row(const std::string &name, const bytes &stream, xz_result expected, int liblzma_accepts,
            const bytes &inflated = {}) {
  return refusal{name, stream, expected, liblzma_accepts, inflated};
}

// Most rows spoil one thing in a stream that is otherwise good, and the good rows among them show
// that the builders themselves make streams the decoder takes.
std::vector<refusal> refusals() {
  std::vector<refusal> t;
  const bytes lz = lzma2_filter_flags(0x16);
  const bytes arm = arm_filter_flags();
  const bytes good = stream_with_header(0x00, lz);
  // The index lists a block without the padding between data and check. The header is 12 bytes
  // here (5 of fields, 3 of padding, 4 of CRC) and the CRC-32 check adds 4.
  const uint64_t unpadded = make_block_header(0x00, lz).size() + lzma2.size() + 4;

  t.push_back(row("good", good, xz_result_stream_end, 1));
  // Bit 0x40 announces the compressed size and bit 0x80 the uncompressed size. They come in that
  // order, ahead of the filter flags.
  t.push_back(row("good_with_sizes", stream_with_header(0xC0, concat({vli(lzma2.size()), vli(text.size()), lz})),
               xz_result_stream_end, 1));
  t.push_back(row("good_dict_39", stream_with_header(0x00, lzma2_filter_flags(39)),
               xz_result_stream_end, -1));

  // Block flags: bits 2-5 are reserved; three or four filters are not supported.
  for (uint8_t bit : {0x04, 0x08, 0x10, 0x20})
    t.push_back(row("reserved_block_flag_" + std::to_string(bit), stream_with_header(bit, lz),
                 xz_result_unsupported, 0));
  // The low two bits of the block flags hold the number of filters less one, so 0x02 means three
  // and 0x03 four.
  t.push_back(row("three_filters", stream_with_header(0x02, concat({arm, arm, lz})),
               xz_result_unsupported, -1));
  t.push_back(row("four_filters", stream_with_header(0x03, concat({arm, arm, arm, lz})),
               xz_result_unsupported, -1));

  // Filter chains other than LZMA2 or ARM + LZMA2.
  t.push_back(row("arm_alone", stream_with_header(0x00, arm), xz_result_unsupported, 0));
  // LZMA2 may only stand last in a chain, so both this row and the next break the order although
  // each filter is known by itself.
  t.push_back(row("lzma2_then_arm", stream_with_header(0x01, concat({lz, arm})),
               xz_result_unsupported, 0));
  t.push_back(row("lzma2_twice", stream_with_header(0x01, concat({lz, lz})), xz_result_unsupported,
               0));
  // 0x07 is left out because it is the ARM filter, which the decoder takes. 0x03 is given one
  // property byte; the others have a property size of zero.
  for (uint8_t id : {0x03, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0A, 0x0B}) {
    const bytes props = id == 0x03 ? bytes{0x03, 0x01, 0x00} : bytes{id, 0x00};
    t.push_back(row("filter_" + std::to_string(id) + "_before_lzma2",
                 stream_with_header(0x01, concat({props, lz})), xz_result_unsupported, -1));
  }
  bytes lzma1 = {};
  // This ID has bit 62 set and so takes nine VLI bytes. The five property bytes follow their size,
  // 0x05.
  put_vli(&lzma1, 0x4000000000000001ull);
  lzma1.insert(lzma1.end(), {0x05, 0x5D, 0x00, 0x00, 0x80, 0x00});
  t.push_back(row("lzma1", stream_with_header(0x00, lzma1), xz_result_unsupported, 0));
  t.push_back(row("unknown_filter_id", stream_with_header(0x00, {0x7F, 0x01, 0x16}),
               xz_result_unsupported, 0));

  // Property sizes and values.
  t.push_back(row("arm_start_offset", stream_with_header(0x01, concat({{0x07, 0x04, 0, 0, 0, 0}, lz})),
               xz_result_unsupported, -1));
  t.push_back(row("lzma2_no_props", stream_with_header(0x00, {0x21, 0x00}), xz_result_unsupported,
               0));
  t.push_back(row("lzma2_two_props", stream_with_header(0x00, {0x21, 0x02, 0x16, 0x00}),
               xz_result_unsupported, 0));
  // 40 means 4 GiB - 1 to liblzma, more than this decoder takes.
  t.push_back(row("dict_40", stream_with_header(0x00, lzma2_filter_flags(40)),
               xz_result_unsupported, -1));
  // 41 and 63 fit in six bits but lie past the largest size code, 40. The other three set bits
  // above those six.
  for (uint8_t d : {41, 63, 0x40, 0x80, 0xFF})
    t.push_back(row("dict_" + std::to_string(d), stream_with_header(0x00, lzma2_filter_flags(d)),
                 xz_result_unsupported, 0));
  {
    // The filter flags end at byte 4, so byte 6 lies in the padding. The CRC was already in place
    // and has to be made again after the change.
    bytes h = make_block_header(0x00, lz, 4);
    h[6] = 0x01; // a padding byte
    put_le32(&h[h.size() - 4], crc32_of(h.data(), h.size() - 4));
    t.push_back(row("header_padding_not_zero", make_stream(1, {{h, lzma2, text}}),
                 xz_result_unsupported, 0));
  }

  // Malformed or wrong sizes in the block header.
  t.push_back(row("compressed_size_zero", stream_with_header(0x40, concat({{0x00}, lz})),
               xz_result_corrupt, 0));
  // Only the header's claim is off by one. The data and the index record keep the true size, so
  // the decoder must compare the claim with what it consumed.
  t.push_back(row("compressed_size_small", stream_with_header(0x40, concat({vli(lzma2.size() - 1), lz})),
               xz_result_corrupt, 0));
  t.push_back(row("compressed_size_large", stream_with_header(0x40, concat({vli(lzma2.size() + 1), lz})),
               xz_result_corrupt, 0));
  // The same for the output side: the block inflates correctly, to one byte more than claimed here
  // and one byte fewer in the next row.
  t.push_back(row("uncompressed_size_small", stream_with_header(0x80, concat({vli(text.size() - 1), lz})),
               xz_result_corrupt, 0));
  t.push_back(row("uncompressed_size_large", stream_with_header(0x80, concat({vli(text.size() + 1), lz})),
               xz_result_corrupt, 0));
  {
    bytes f = {0x80, 0x00}; // a VLI with a needless zero byte
    t.push_back(row("size_not_minimal", stream_with_header(0x80, concat({f, lz})), xz_result_corrupt,
                 0));
  }
  // A VLI has at most nine bytes, 63 bits. The ninth byte here still has its high bit set, so the
  // number is too long whatever the tenth holds.
  t.push_back(row("size_ten_bytes_long",
               stream_with_header(0x80, concat({bytes(9, 0x80), {0x01}, lz}), 8),
               xz_result_corrupt, 0));
  // 0x81 0x00 decodes to 1, the right property size for LZMA2, so only the two-byte form is wrong.
  t.push_back(row("props_size_not_minimal", stream_with_header(0x00, {0x21, 0x81, 0x00, 0x16}),
               xz_result_corrupt, 0));
  // The first size alone takes nine bytes. With the size and flags bytes that makes 11, which
  // leaves a single padding byte for the second size and the filter flags.
  t.push_back(row("size_runs_past_header",
               stream_with_header(0xC0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
               xz_result_corrupt, 0));
  // The fields end exactly where the CRC starts, as 2 + 2 bytes need no padding. The announced
  // property byte would have to come out of the CRC.
  t.push_back(row("filter_runs_past_header", stream_with_header(0x00, {0x21, 0x01}),
               xz_result_corrupt, 0));
  {
    bytes s = good;
    // Byte 12 starts the block header, and 4 bytes on is the dictionary property. It turns from
    // 0x16 into 0x17, still a valid value, so nothing but the CRC gives the change away.
    s[12 + 4] ^= 0x01; // the block header's CRC no longer fits
    t.push_back(row("block_header_crc", s, xz_result_corrupt, 0));
  }

  // Block padding and check.
  {
    // Data whose LZMA2 length is no multiple of four, so the block is padded.
    bytes small_text, small;
    // The compressed length can't be chosen directly, so the text grows by a byte until the length
    // is no multiple of four. The test for empty makes the first pass run.
    for (size_t n = 100; small.empty() || small.size() % 4 == 0; ++n) {
      small_text = plain_text(n, 2);
      small = raw_lzma2(small_text);
    }
    bytes s = make_stream(1, {{make_block_header(0, lz), small, small_text}});
    const stream_layout l = layout_of(s);
    // data_ends is one past the LZMA2 data, hence the first padding byte. No CRC covers it, so
    // none has to be redone.
    s[l.data_ends[0]] = 0x01;
    t.push_back(row("block_padding_not_zero", s, xz_result_corrupt, 0));
    bytes c = good;
    // block_ends is one past the check, so this flips a bit in the last byte of the stored CRC-32.
    c[layout_of(c).block_ends[0] - 1] ^= 0x01;
    t.push_back(row("check_mismatch", c, xz_result_corrupt, 0));
  }

  // The index.
  t.push_back(row("index_good", with_index(good, {{unpadded, text.size()}}, 1),
               xz_result_stream_end, 1));
  // The second record has no block behind it; the count agrees with the records but not with the
  // stream.
  t.push_back(row("index_count_high", with_index(good, {{unpadded, text.size()}, {unpadded, 0}}, 2),
               xz_result_corrupt, 0));
  t.push_back(row("index_count_zero", with_index(good, {}, 0), xz_result_corrupt, 0));
  t.push_back(row("index_unpadded_wrong", with_index(good, {{unpadded + 4, text.size()}}, 1),
               xz_result_corrupt, 0));
  // Unless unpadded is one above a multiple of four, one less rounds up to the same padded size,
  // as 999 and 1000 both give 1000. Comparing rounded sizes alone would miss it.
  t.push_back(row("index_unpadded_within_padding", with_index(good, {{unpadded - 1, text.size()}}, 1),
               xz_result_corrupt, 0));
  t.push_back(row("index_uncompressed_wrong", with_index(good, {{unpadded, text.size() + 1}}, 1),
               xz_result_corrupt, 0));
  t.push_back(row("index_padding_not_zero", with_index(good, {{unpadded, text.size()}}, 1, 0x01),
               xz_result_corrupt, 0));
  {
    const bytes small = raw_lzma2(plain_text(100, 1));
    const bytes block_a = make_block_header(0, lz);
    const test_block a{block_a, lzma2, text};
    const test_block b{block_a, small, plain_text(100, 1)};
    const bytes two = make_stream(1, {a, b});
    const uint64_t ua = block_a.size() + lzma2.size() + 4;
    const uint64_t ub = block_a.size() + small.size() + 4;
    t.push_back(row("two_blocks", two, xz_result_stream_end, 1, concat({text, plain_text(100, 1)})));
    // Swapping keeps the count and both totals, so the records must be tied to the order of the
    // blocks.
    t.push_back(row("index_records_swapped", with_index(two, {{ub, 100}, {ua, text.size()}}, 2),
                 xz_result_corrupt, 0));
    // Ten bytes move from one record to the other: 4990 + 110 is still 5100. A decoder that only
    // compared sums would accept this.
    t.push_back(row("index_sizes_traded",
                 with_index(two, {{ua, text.size() - 10}, {ub, 110}}, 2), xz_result_corrupt, 0));
  }
  {
    bytes s = good;
    s[layout_of(s).footer - 1] ^= 0x01; // the index CRC
    t.push_back(row("index_crc", s, xz_result_corrupt, 0));
  }

  // The footer.
  {
    bytes s = good;
    // Footer layout from here: CRC in bytes 0-3, backward size in 4-7, stream flags in 8-9, magic
    // in 10-11. The CRC covers the six bytes from 4 on.
    const size_t f = s.size() - 12;
    s[f + 4] += 1; // backward size
    put_le32(&s[f], crc32_of(&s[f + 4], 6));
    t.push_back(row("footer_backward_size", s, xz_result_corrupt, 0));
    bytes g = good;
    // Zero is a flag value the decoder takes in a header, so the fault is only that the two ends
    // disagree.
    g[f + 9] = 0x00; // flags that differ from the header's
    put_le32(&g[f], crc32_of(&g[f + 4], 6));
    t.push_back(row("footer_flags_differ", g, xz_result_corrupt, 0));
    bytes h = good;
    h[f + 8] = 0x01; // a reserved flag bit set in the footer only
    put_le32(&h[f], crc32_of(&h[f + 4], 6));
    t.push_back(row("footer_reserved_flag", h, xz_result_corrupt, 0));
    bytes m = good;
    // The magic lies outside the footer's CRC, so nothing else needs to be put right.
    m[m.size() - 1] = 'Y';
    t.push_back(row("footer_magic", m, xz_result_corrupt, 0));
    bytes c = good;
    c[f] ^= 0x01;
    t.push_back(row("footer_crc", c, xz_result_corrupt, 0));
  }
  return t;
}

class xz_refusal : public ::testing::TestWithParam<refusal> {};

TEST_P(xz_refusal, outcome) {
  const refusal &r = GetParam();
  // The 200 spare bytes leave room for the 5100 bytes of two_blocks, the largest good output, so
  // no row fails for lack of space.
  const decode_outcome ours = decode_guarded(r.stream, text.size() + 200);
  EXPECT_EQ(result_name(ours.result), result_name(r.expected));
  EXPECT_EQ(ours.live_after, 0);
  if (r.expected == xz_result_stream_end) {
    // A good stream must be consumed to its last byte, footer included.
    EXPECT_EQ(ours.in_pos, r.stream.size());
    EXPECT_TRUE(ours.out == (r.inflated.empty() ? text : r.inflated));
  }
  // The library is only asked whether it accepts the stream. Its error codes are not compared with
  // the decoder's.
  if (r.liblzma_accepts >= 0) {
    EXPECT_EQ(liblzma_decode(r.stream, text.size() + 200).ret == LZMA_OK, r.liblzma_accepts == 1);
  }
}

INSTANTIATE_TEST_SUITE_P(streams, xz_refusal, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<refusal> &info) {
                           // Googletest wants these names unique and made of letters, digits and
                           // underscores, so row names must keep to that.
                           return info.param.name;
                         });

// Tries 65,534 pairs of flag bytes, all but 0,0 and 0,1, with the header CRC made right each time
// so that the flags themselves are judged.
TEST(xz_stream_header, flags_other_than_none_and_crc32_are_unsupported) {
  bytes s = make_lzma2_stream(lzma2, text, 1);
  const uint8_t check = s[7];
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      if (first == 0 && second <= 1)
        continue;
      s[6] = static_cast<uint8_t>(first);
      s[7] = static_cast<uint8_t>(second);
      fix_stream_header_crc(&s);
      const decode_outcome ours = decode_plain(s, text.size());
      ASSERT_EQ(result_name(ours.result), result_name(xz_result_unsupported))
          << first << " " << second;
    }
  }
  // With the old flags back the same stream decodes, which shows that nothing but the flags caused
  // the refusals.
  s[6] = 0;
  s[7] = check;
  fix_stream_header_crc(&s);
  EXPECT_EQ(decode_plain(s, text.size()).result, xz_result_stream_end);
}

// Byte 8 is the first byte of the header CRC. Check types that would be unsupported under a good
// CRC must come out as corrupt under a bad one.
TEST(xz_stream_header, crc_is_checked_before_the_flags) {
  for (uint8_t check : {0x00, 0x01, 0x04, 0x0A, 0x10}) {
    bytes s = make_lzma2_stream(lzma2, text, 1);
    s[7] = check;
    fix_stream_header_crc(&s);
    s[8] ^= 0x01;
    EXPECT_EQ(result_name(decode_guarded(s, text.size()).result), result_name(xz_result_corrupt))
        << int(check);
  }
}

TEST(xz_stream_header, magic) {
  const bytes good = make_lzma2_stream(lzma2, text, 1);
  // The header CRC covers only the two flag bytes, so a changed magic byte needs no new CRC.
  for (size_t i = 0; i < 6; ++i) {
    bytes s = good;
    s[i] ^= 0x20;
    EXPECT_EQ(result_name(decode_guarded(s, text.size()).result),
              result_name(xz_result_bad_magic));
    EXPECT_EQ(liblzma_decode(s, text.size()).ret, LZMA_FORMAT_ERROR);
  }
  const bytes not_xz(100, 'x');
  EXPECT_EQ(result_name(decode_guarded(not_xz, 100).result), result_name(xz_result_bad_magic));
}

TEST(xz_stream_header, input_shorter_than_a_header) {
  // The magic is judged over the bytes there are: one that differs makes it
  // no XZ data at any length; bytes that agree so far are a truncated stream.
  // Each input ends at an inaccessible page, so nothing past it is read.
  const bytes good = make_lzma2_stream(lzma2, text, 1);
  // Eleven bytes is one short of the twelve-byte stream header.
  const bytes start(good.begin(), good.begin() + 11);
  std::vector<std::pair<bytes, xz_result>> cases = {
      {{}, xz_result_corrupt},
      {bytes(1, 'x'), xz_result_bad_magic},
      {bytes(11, 'x'), xz_result_bad_magic},
      {{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x01}, xz_result_bad_magic},
      {{0xFD, 0x37, 0x00}, xz_result_bad_magic},
  };
  for (size_t n = 1; n <= start.size(); ++n)
    cases.push_back({bytes(start.begin(), start.begin() + n), xz_result_corrupt});
  // Spoils the last byte of each prefix, or the last magic byte once the prefix is longer than
  // that: a length of 3 changes byte 2, a length of 9 changes byte 5.
  for (size_t n = 1; n <= start.size(); ++n) {
    bytes s(start.begin(), start.begin() + n);
    s[std::min<size_t>(n, 6) - 1] ^= 0x01;
    cases.push_back({s, xz_result_bad_magic});
  }
  for (const auto &c : cases)
    EXPECT_EQ(result_name(decode_guarded(c.first, 100).result), result_name(c.second))
        << c.first.size() << " bytes";
}

} // namespace
