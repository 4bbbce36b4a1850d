// Host-side helpers for the XZ decoder tests: streams made with the xz tool
// or put together by hand, the decoder run over a fresh host heap, liblzma as
// the reference, and buffers that end at an inaccessible page.
#ifndef KELVO_TESTS_XZ_TEST_SUPPORT_H
#define KELVO_TESTS_XZ_TEST_SUPPORT_H

#include "tests/support/guarded_memory.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "lib/xz/xz.h"

using bytes = std::vector<uint8_t>;

// ---- Test data (xz_test_data.cpp) ----

// ARM (A32) machine code: the .text of newlib's ARM-mode libraries (taken at
// build time), cut or
// repeated to size bytes; all of it (about 2 MiB) for size 0.
bytes arm_code(size_t size);
// Deterministic English-like text.
bytes plain_text(size_t size, uint32_t seed = 1);
// Bytes from a fixed-seed generator: they do not compress.
bytes random_bytes(size_t size, uint32_t seed = 1);
bytes zero_bytes(size_t size);
// Pieces of text and random data in turn, piece bytes each, so that LZMA2
// mixes compressed and uncompressed chunks.
bytes mixed_bytes(size_t size, size_t piece);

// ---- The xz tool and liblzma ----

// Runs `xz <args>` over data (stdin to stdout); the test fails on a non-zero
// exit status.
bytes run_xz(const bytes &data, const std::string &args);
bytes xz_compress(const bytes &data, const std::string &args);
// `xz -dc` of a stream.
bytes xz_decompress(const bytes &stream);

struct reference_outcome {
  int ret; // lzma_ret
  size_t in_pos;
  bytes out;
};
// lzma_stream_buffer_decode with room for out_room bytes.
reference_outcome liblzma_decode(const bytes &stream, size_t out_room);

// ---- Running the image's decoder ----

struct decode_outcome {
  xz_result result;
  size_t in_pos;
  bytes out;           // out[0, out_pos)
  size_t heap_used;    // heap bytes in use after xz_dec_init
  int32_t live_after;  // heap_live_count after xz_dec_end
  bool rewound;        // heap cursor back at the heap base after xz_dec_end
};

// Decodes stream with xz_dec_init/xz_dec_run/xz_dec_end over a fresh 64 KiB
// host heap. The stream ends at an inaccessible page, and in_size reaches
// bytes_after bytes into that page, so reading past the stream faults. The
// output room is out_room bytes, also ending at an inaccessible page.
decode_outcome decode_guarded(const bytes &stream, size_t out_room, size_t bytes_after = 0);
// The same over plain heap buffers, faster for long streams.
decode_outcome decode_plain(const bytes &stream, size_t out_room);

// A guarded region (tests/support/guarded_memory.h) that must be had: the
// test stops when it cannot be mapped. Given back with guarded_unmap.
guarded_region guarded_alloc(size_t size);

// ---- Hand-made streams ----

// Header of one block: flags byte, then `fields` (sizes and filter flags),
// then `padding` zero bytes, then as many zero bytes as make the size a
// multiple of four, with the size byte in front and the CRC-32 behind.
bytes make_block_header(uint8_t flags, const bytes &fields, size_t padding = 0);
// Filter flags of LZMA2 with its dictionary byte.
bytes lzma2_filter_flags(uint8_t dict_props);
// Filter flags of the ARM filter without properties.
bytes arm_filter_flags();

struct test_block {
  bytes header;   // complete block header
  bytes data;     // compressed data (LZMA2)
  bytes inflated; // what the block inflates to (for the check and the index)
};
// A stream of the blocks with the given check type (0 or 1, or any other
// value with a check of that size made of zeros).
bytes make_stream(uint8_t check_type, const std::vector<test_block> &blocks);
// A one-block stream of LZMA2 data.
bytes make_lzma2_stream(const bytes &lzma2, const bytes &inflated, uint8_t check_type = 1,
                        uint8_t dict_props = 0x16, bool arm = false);
// Raw LZMA2 data (with its end marker) from `xz --format=raw`.
bytes raw_lzma2(const bytes &data, const std::string &filter_args = "--lzma2=preset=6");

uint32_t crc32_of(const uint8_t *data, size_t size);
inline uint32_t crc32_of(const bytes &data) { return crc32_of(data.data(), data.size()); }
void put_le32(uint8_t *p, uint32_t value);
// Recomputes the CRC-32 of the stream header after its flags were changed.
void fix_stream_header_crc(bytes *stream);
// Recomputes the CRC-32 of the block header that starts at offset.
void fix_block_header_crc(bytes *stream, size_t offset);

// ---- Looking into streams ----

struct stream_layout {
  size_t first_block;                // offset of the first block header
  std::vector<size_t> block_headers; // offsets of the block headers
  std::vector<size_t> block_data;    // offsets of the compressed data
  std::vector<size_t> data_ends;     // offsets just past each block's compressed data
  std::vector<size_t> block_ends;    // offsets just past each block's check
  size_t index;                      // offset of the index
  size_t footer;                     // offset of the stream footer
  size_t end;                        // length of the stream
};
// Walks a well-formed stream (made by xz): block sizes come from the index.
stream_layout layout_of(const bytes &stream);
// The control bytes of every LZMA2 chunk in the stream.
std::vector<uint8_t> lzma2_controls(const bytes &stream);

std::string result_name(xz_result result);

#endif
