// Streams made by xz: what the decoder accepts must inflate exactly as
// `xz -d` does; the rest must be refused as unsupported.
#include <gtest/gtest.h>
#include <lzma.h>

#include "tests/xz/xz_test_support.h"
#include "tests/xz/xz_test_table.h"

namespace {

class xz_table : public ::testing::TestWithParam<table_row> {};

TEST_P(xz_table, matches_xz) {
  const table_row &row = GetParam();
  const bytes data = row_data(row);
  const bytes stream = row_stream(row);
  ASSERT_FALSE(stream.empty());
  const decode_outcome ours = decode_guarded(stream, data.size() + 64);
  EXPECT_EQ(ours.live_after, 0);
  EXPECT_TRUE(ours.rewound);
  if (!row.accepted) {
    EXPECT_EQ(result_name(ours.result), result_name(xz_result_unsupported));
    return;
  }
  ASSERT_EQ(result_name(ours.result), result_name(xz_result_stream_end));
  EXPECT_EQ(ours.in_pos, stream.size());
  ASSERT_EQ(ours.out.size(), data.size());
  EXPECT_TRUE(ours.out == data);
  EXPECT_TRUE(ours.out == xz_decompress(stream));
  const reference_outcome ref = liblzma_decode(stream, data.size() + 64);
  EXPECT_EQ(ref.ret, LZMA_OK);
  EXPECT_TRUE(ref.out == ours.out);
}

INSTANTIATE_TEST_SUITE_P(streams, xz_table, ::testing::ValuesIn(decoder_table()),
                         [](const ::testing::TestParamInfo<table_row> &info) {
                           return info.param.name;
                         });

// The table must reach every kind of LZMA2 chunk: uncompressed with and
// without a dictionary reset, and LZMA chunks at all four reset levels.
TEST(xz_table_coverage, every_chunk_kind) {
  bool seen[6] = {};
  for (const table_row &row : decoder_table()) {
    if (!row.accepted)
      continue;
    const bytes data = row_data(row);
    if (data.empty())
      continue;
    for (uint8_t c : lzma2_controls(row_stream(row))) {
      if (c == 1 || c == 2)
        seen[c - 1] = true;
      else if (c >= 0x80)
        seen[2 + ((c >> 5) & 3)] = true;
    }
  }
  const char *names[6] = {"uncompressed+reset", "uncompressed", "lzma", "lzma+state",
                          "lzma+props", "lzma+dict"};
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(seen[i]) << names[i];
}

} // namespace
