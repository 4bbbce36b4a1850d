// Inside the XZ decoder: its two blocks (the decoder record and the LZMA
// probability model) and the routines the stream walker calls for each block.
#ifndef KELVO_LIB_XZ_INTERNAL_H
#define KELVO_LIB_XZ_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "lib/xz/xz.h"

#define XZ_ALWAYS_INLINE inline __attribute__((always_inline))

// Adaptive bit probabilities of LZMA, 11-bit fixed point. Bit trees are
// indexed from 1, so entry 0 of each tree stays unused.
struct lzma_length_model {
  uint16_t choice;
  uint16_t choice2;
  uint16_t low[16][8];
  uint16_t mid[16][8];
  uint16_t high[256];
};

// Literal coders: 0x300 probabilities for each literal context, at most 16
// contexts because LZMA2 keeps lc + lp <= 4.
constexpr unsigned lzma_literal_coder_size = 0x300;
constexpr unsigned lzma_literal_contexts_max = 16;

struct lzma_model {
  uint16_t is_match[12][16];
  uint16_t is_rep0_long[12][16];
  uint16_t is_rep[12];
  uint16_t is_rep_g0[12];
  uint16_t is_rep_g1[12];
  uint16_t is_rep_g2[12];
  uint16_t dist_slot[4][64];
  // Reverse bit trees of the distance slots 4 to 13, laid end to end.
  uint16_t dist_special[115];
  uint16_t dist_align[16];
  lzma_length_model match_length;
  lzma_length_model rep_length;
  // One coder per literal context, end to end. Must stay last: a reset
  // touches only the contexts that lc + lp use.
  uint16_t literal[lzma_literal_contexts_max * lzma_literal_coder_size];
};

// The LZMA state that runs on from one LZMA2 chunk to the next. The small
// fields are bytes, so that the decoder record stays 36 bytes in the image.
struct lzma_state {
  uint32_t rep0, rep1, rep2, rep3;
  uint8_t state;
  uint8_t lc;
  uint8_t literal_pos_mask; // (1 << lp) - 1
  uint8_t pos_mask;         // (1 << pb) - 1
};

// What the decoder keeps of its caller's hooks: alloc serves xz_dec_init
// alone and is not kept.
struct xz_decoder {
  lzma_model *model;
  void (*release)(void *block);
  const uint32_t *crc32_table;
  lzma_state lzma;
  bool unaligned_words;
};

// What a decoded block tells the index: its unpadded and inflated sizes,
// summed, counted and run through CRC-32 in order.
struct xz_block_digest {
  uint64_t count;
  uint64_t unpadded_total;
  uint64_t uncompressed_total;
  uint32_t crc;
};

// The CRC-32 of the XZ format (reflected IEEE polynomial) over size bytes,
// continuing from crc, the CRC of the bytes before (0 for none).
uint32_t xz_crc32(const uint32_t *table, const uint8_t *data, size_t size, uint32_t crc);

// Undoes the ARM branch conversion over one block's data, whose first byte
// is position 0 of the filter.
void xz_arm_branch_decode(uint8_t *data, size_t size);

// Decodes the LZMA2 data of one block from in[0, in_size) into out, from
// *out_pos on, with room up to out_size and a dictionary of dict_size bytes.
// On success *in_used is the length of the LZMA2 data (its end marker
// included) and *out_pos the end of the block's data. Returns
// xz_result_stream_end on success, xz_result_corrupt for bad or truncated
// data, xz_result_stopped_early when the output has no room for a chunk.
xz_result xz_lzma2_decode_block(xz_decoder *decoder, const uint8_t *in, size_t in_size,
                                size_t *in_used, uint8_t *out, size_t *out_pos, size_t out_size,
                                uint32_t dict_size);

#endif
