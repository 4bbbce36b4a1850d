// Differential fuzz target: the same bytes go to the image's decoder and to
// liblzma's single-call stream decoder.
//
// An input that starts with the stream magic is decoded as it is. Any other
// input is the LZMA2 data of one block, put into a stream first so that the
// fuzzer reaches the chunk and LZMA layers behind valid CRCs:
//   byte 0: bit 0 ARM filter, bit 1 CRC-32 (else no check), bit 2 compressed
//           size in the block header, bit 3 uncompressed size there, bit 4
//           a second block (a copy of the first)
//   byte 1: LZMA2 dictionary byte (taken modulo 24, at most 12 MiB)
//   rest:   the LZMA2 data
// The block's sizes and check come from liblzma's raw decoder.
//
// What must hold: where this decoder inflates a stream, liblzma inflates it
// to the same bytes and stops at the same place; where liblzma inflates a
// stream that this decoder refuses, the stream lies outside the accepted
// subset (a check other than none or CRC-32, a filter chain other than LZMA2
// or ARM + LZMA2, the largest dictionary) and the refusal is "unsupported";
// liblzma's "not the format" and this decoder's "bad magic" go together
// (below a whole stream header, "bad magic" goes with the bytes there are). The
// decoder never touches bytes outside its buffers (AddressSanitizer: both
// are heap blocks of exactly their size) and gives all its heap back.
#include <lzma.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "boot/boot_globals.h"
#include "boot/host_support.h"
#include "boot/unpack.h"
#include "lib/xz/xz.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t out_room = 512 * 1024;
constexpr uint64_t reference_memlimit = 64u << 20;

// Output buffers: statics of exactly out_room bytes, so that AddressSanitizer
// sees a write past their end, and no large allocation per run.
uint8_t ours_out[out_room];
uint8_t ref_out[out_room];
uint8_t raw_out[out_room];

#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__);                           \
      abort();                                                                                     \
    }                                                                                              \
  } while (0)

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t crc32_of(const uint8_t *p, size_t n) { return lzma_crc32(p, n, 0); }

void put_vli(bytes *out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<uint8_t>(v));
}

uint32_t dict_size_of(uint8_t props) { return (2u | (props & 1)) << (props / 2 + 11); }

// Wraps LZMA2 data (fuzz input past its two leading bytes) into a stream.
bytes wrap_lzma2(const uint8_t *data, size_t size) {
  const uint8_t mode = data[0];
  const uint8_t dict_props = static_cast<uint8_t>(data[1] % 24);
  const bool arm = mode & 1, crc = mode & 2, has_csize = mode & 4, has_usize = mode & 8;
  const uint8_t *payload = data + 2;
  size_t payload_size = size - 2;

  // liblzma's raw decoder tells where the LZMA2 data ends and what it inflates to.
  lzma_options_lzma lz;
  lzma_lzma_preset(&lz, 0);
  lz.dict_size = dict_size_of(dict_props);
  lzma_filter filters[3];
  int n = 0;
  if (arm)
    filters[n++] = {LZMA_FILTER_ARM, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &lz};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
  size_t in_pos = 0, out_pos = 0;
  const lzma_ret r = lzma_raw_buffer_decode(filters, nullptr, payload, &in_pos, payload_size,
                                            raw_out, &out_pos, out_room);
  const bytes inflated(raw_out, raw_out + out_pos);
  if (r == LZMA_OK)
    payload_size = in_pos;

  bytes header = {0, static_cast<uint8_t>((arm ? 1 : 0) | (has_csize ? 0x40 : 0) |
                                          (has_usize ? 0x80 : 0))};
  if (has_csize)
    put_vli(&header, payload_size);
  if (has_usize)
    put_vli(&header, inflated.size());
  if (arm) {
    header.push_back(0x07);
    header.push_back(0x00);
  }
  header.push_back(0x21);
  header.push_back(0x01);
  header.push_back(dict_props);
  while (header.size() % 4 != 0)
    header.push_back(0);
  header[0] = static_cast<uint8_t>(header.size() / 4);
  header.resize(header.size() + 4);
  put_le32(&header[header.size() - 4], crc32_of(header.data(), header.size() - 4));

  const uint8_t check = crc ? 1 : 0;
  bytes s = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, check, 0, 0, 0, 0};
  put_le32(&s[8], crc32_of(&s[6], 2));
  const int blocks = (mode & 16) ? 2 : 1;
  bytes index = {0x00};
  put_vli(&index, blocks);
  for (int b = 0; b < blocks; ++b) {
    s.insert(s.end(), header.begin(), header.end());
    s.insert(s.end(), payload, payload + payload_size);
    while (s.size() % 4 != 0)
      s.push_back(0);
    if (crc) {
      uint8_t c[4];
      put_le32(c, crc32_of(inflated.data(), inflated.size()));
      s.insert(s.end(), c, c + 4);
    }
    put_vli(&index, header.size() + payload_size + (crc ? 4 : 0));
    put_vli(&index, inflated.size());
  }
  while (index.size() % 4 != 0)
    index.push_back(0);
  uint8_t c[4];
  put_le32(c, crc32_of(index.data(), index.size()));
  index.insert(index.end(), c, c + 4);
  s.insert(s.end(), index.begin(), index.end());
  bytes footer = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, check, 'Y', 'Z'};
  put_le32(&footer[4], static_cast<uint32_t>(index.size() / 4 - 1));
  put_le32(&footer[0], crc32_of(&footer[4], 6));
  s.insert(s.end(), footer.begin(), footer.end());
  return s;
}

// True when a stream that liblzma decoded (ending at stream_end) stays inside
// what this decoder accepts.
bool inside_accepted_subset(const uint8_t *in, size_t stream_end) {
  lzma_stream_flags header_flags;
  if (lzma_stream_header_decode(&header_flags, in) != LZMA_OK)
    return false;
  if (header_flags.check != LZMA_CHECK_NONE && header_flags.check != LZMA_CHECK_CRC32)
    return false;
  lzma_stream_flags footer_flags;
  const uint8_t *footer = in + stream_end - LZMA_STREAM_HEADER_SIZE;
  CHECK(lzma_stream_footer_decode(&footer_flags, footer) == LZMA_OK);
  lzma_index *index = nullptr;
  uint64_t memlimit = UINT64_MAX;
  size_t index_pos = 0;
  const uint8_t *index_start = footer - footer_flags.backward_size;
  CHECK(lzma_index_buffer_decode(&index, &memlimit, nullptr, index_start, &index_pos,
                                 footer_flags.backward_size) == LZMA_OK);
  bool inside = true;
  lzma_index_iter iter;
  lzma_index_iter_init(&iter, index);
  while (inside && !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
    const uint8_t *h = in + iter.block.compressed_file_offset;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block;
    memset(&block, 0, sizeof block);
    block.version = 1;
    block.check = header_flags.check;
    block.header_size = lzma_block_header_size_decode(h[0]);
    block.filters = filters;
    CHECK(lzma_block_header_decode(&block, nullptr, h) == LZMA_OK);
    int count = 0;
    while (filters[count].id != LZMA_VLI_UNKNOWN)
      ++count;
    if (count == 2)
      inside = filters[0].id == LZMA_FILTER_ARM && filters[0].options == nullptr;
    else
      inside = count == 1;
    const lzma_filter &last = filters[count - 1];
    // The largest dictionary byte (40, 4 GiB - 1) is beyond the 39 accepted.
    inside = inside && last.id == LZMA_FILTER_LZMA2 &&
             static_cast<const lzma_options_lzma *>(last.options)->dict_size <= (3u << 30);
    for (int i = 0; i < count; ++i)
      free(filters[i].options);
  }
  lzma_index_end(index, nullptr);
  return inside;
}

void compare(const bytes &stream) {
  // Exactly sized heap copies: AddressSanitizer sees any access past them.
  uint8_t *in = static_cast<uint8_t *>(malloc(stream.size()));
  if (!stream.empty())
    memcpy(in, stream.data(), stream.size());
  static uint8_t heap[64 * 1024];
  host_boot_reset(heap, sizeof heap);
  fill_crc32_byte_table();
  const xz_hooks hooks = unpack_xz_hooks();
  xz_decoder *decoder = xz_dec_init(0, 0, &hooks);
  CHECK(decoder != nullptr);
  xz_buffer b = {in, 0, stream.size(), ours_out, 0, out_room};
  const xz_result ours = xz_dec_run(decoder, &b);
  xz_dec_end(decoder);
  CHECK(heap_live_count == 0);
  CHECK(b.in_pos <= b.in_size && b.out_pos <= b.out_size);

  uint64_t memlimit = reference_memlimit;
  size_t ref_in_pos = 0, ref_out_pos = 0;
  const lzma_ret ref = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in, &ref_in_pos,
                                                 stream.size(), ref_out, &ref_out_pos, out_room);
  if (ref == LZMA_MEMLIMIT_ERROR) {
    // liblzma would not take the dictionary; nothing to compare with.
  } else if (ours == xz_result_stream_end) {
    CHECK(ref == LZMA_OK);
    CHECK(ref_in_pos == b.in_pos);
    CHECK(ref_out_pos == b.out_pos);
    CHECK(memcmp(ref_out, ours_out, b.out_pos) == 0);
  } else if (ref == LZMA_OK) {
    CHECK(ours == xz_result_unsupported);
    CHECK(!inside_accepted_subset(in, ref_in_pos));
  } else if (stream.size() < LZMA_STREAM_HEADER_SIZE) {
    // liblzma judges the magic only once it has a whole header; this decoder
    // judges it over the bytes there are.
    static const uint8_t magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    const bool differs =
        !stream.empty() && memcmp(in, magic, std::min(stream.size(), sizeof magic)) != 0;
    CHECK(ref != LZMA_OK && ref != LZMA_FORMAT_ERROR);
    CHECK(ours == (differs ? xz_result_bad_magic : xz_result_corrupt));
  } else {
    CHECK((ref == LZMA_FORMAT_ERROR) == (ours == xz_result_bad_magic));
    CHECK(ours == xz_result_bad_magic || ours == xz_result_unsupported ||
          ours == xz_result_corrupt || ours == xz_result_stopped_early);
  }
  free(in);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const uint8_t magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  if (size >= 6 && memcmp(data, magic, 6) == 0) {
    compare(bytes(data, data + size));
  } else if (size >= 2) {
    compare(wrap_lzma2(data, size));
  } else {
    compare(bytes(data, data + size));
  }
  return 0;
}
