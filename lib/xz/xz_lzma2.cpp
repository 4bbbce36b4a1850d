// LZMA2 chunks and the LZMA decoder under them, decoding straight into the
// output buffer, which doubles as the dictionary. The whole input is at hand,
// so the range decoder and the LZMA state live in locals for a whole chunk:
// no resumable state machine, no circular dictionary, no second copy.
#include "lib/xz/xz_internal.h"

#include "lib/string_routines.h"

namespace {

constexpr uint32_t range_top = 1u << 24;
constexpr uint32_t prob_bits = 11;
constexpr uint32_t prob_one = 1u << prob_bits;
constexpr uint32_t prob_move_bits = 5;
constexpr uint32_t lzma_literal_states = 7;
constexpr uint32_t match_length_min = 2;
constexpr uint32_t dist_model_end = 14; // first slot whose low bits go through the align coder
constexpr uint32_t long_match = 16;     // from here on a fill goes to memset

struct range_decoder {
  uint32_t range;
  uint32_t code;
  const uint8_t *next;
  const uint8_t *end;
  // Set when the coder wanted a byte past the chunk: the chunk is corrupt.
  // Zeros are fed meanwhile, so the loop needs no test of its own and simply
  // runs to the chunk's end. The ARM steps, which keep no flag, feed zeros
  // too and mark the overrun by next = end + 1, which the chunk's end check
  // refuses as well.
  bool overrun;
};

XZ_ALWAYS_INLINE void rc_normalize(range_decoder &rc) {
  if (rc.range < range_top) {
    rc.range <<= 8;
    uint32_t byte = 0;
    if (rc.next < rc.end)
      byte = *rc.next++;
    else
      rc.overrun = true;
    rc.code = (rc.code << 8) | byte;
  }
}

XZ_ALWAYS_INLINE uint32_t rc_bit(range_decoder &rc, uint16_t *prob) {
  const uint32_t p = *prob;
  const uint32_t bound = (rc.range >> prob_bits) * p;
  uint32_t bit;
  if (rc.code < bound) {
    rc.range = bound;
    *prob = static_cast<uint16_t>(p + ((prob_one - p) >> prob_move_bits));
    bit = 0;
  } else {
    rc.range -= bound;
    rc.code -= bound;
    *prob = static_cast<uint16_t>(p - (p >> prob_move_bits));
    bit = 1;
  }
  rc_normalize(rc);
  return bit;
}

#if defined(KELVO_ARM)
// The refill of the ARM steps, in their asm blocks (operands range, code,
// next, end and the scratch register named): once range has fallen below
// 2^24, shift in the next input byte; past the chunk's end shift in a zero
// and leave next at end + 1. Ends at the local label 2.
#define XZ_ARM_REFILL(scratch)                              \
  "cmp    %[range], #0x1000000\n\t"                         \
  "bhs    2f\n\t"                                           \
  "mov    %[range], %[range], lsl #8\n\t"                   \
  "mov    %[code], %[code], lsl #8\n\t"                     \
  "cmp    %[next], %[end]\n\t"                              \
  "addhs  %[next], %[end], #1\n\t"                          \
  "bhs    2f\n\t"                                           \
  "ldrb   %[" scratch "], [%[next]], #1\n\t"                \
  "orr    %[code], %[code], %[" scratch "]\n\t"             \
  "2:"
#endif

// One step down a bit tree: the bit of probs[node] decoded, and the child
// node * 2 + bit returned. On ARM the comparison's carry is the bit itself
// (set when code >= bound), so the range, code and probability updates are
// conditional instructions under that one comparison and the step ends
// with node + node + carry: no branch on the bit and no mask. The refill
// is part of the same block, so that the coder's registers stay where they
// are from step to step; past the chunk's end it feeds zeros and leaves
// next at end + 1.
XZ_ALWAYS_INLINE uint32_t rc_tree_step(range_decoder &rc, uint16_t *probs, uint32_t node) {
#if defined(KELVO_ARM)
  uint32_t range = rc.range, code = rc.code;
  const uint8_t *next = rc.next;
  uint32_t p, bound, address;
  asm("add    %[address], %[probs], %[node], lsl #1\n\t"
      "ldrh   %[p], [%[address]]\n\t"
      "mov    %[bound], %[range], lsr #11\n\t"
      "mul    %[bound], %[p], %[bound]\n\t"
      "cmp    %[code], %[bound]\n\t"
      "movcc  %[range], %[bound]\n\t"
      "subcs  %[range], %[range], %[bound]\n\t"
      "subcs  %[code], %[code], %[bound]\n\t"
      "rsbcc  %[bound], %[p], #2048\n\t"
      "addcc  %[p], %[p], %[bound], lsr #5\n\t"
      "subcs  %[p], %[p], %[p], lsr #5\n\t"
      "strh   %[p], [%[address]]\n\t"
      "adc    %[node], %[node], %[node]\n\t"
      XZ_ARM_REFILL("p")
      : [range] "+r"(range), [code] "+r"(code), [node] "+r"(node), [next] "+r"(next),
        [p] "=&r"(p), [bound] "=&r"(bound), [address] "=&r"(address)
      : [probs] "r"(probs), [end] "r"(rc.end)
      : "cc", "memory");
  rc.range = range;
  rc.code = code;
  rc.next = next;
  return node;
#else
  return (node << 1) + rc_bit(rc, probs + node);
#endif
}

// A bit tree of `bits` levels, most significant bit first, its steps
// written out: the distance slots and the short lengths, decoded for most
// matches.
XZ_ALWAYS_INLINE uint32_t rc_tree(range_decoder &rc, uint16_t *probs, uint32_t bits) {
  uint32_t node = 1;
#pragma GCC unroll 6
  for (uint32_t i = 0; i < bits; ++i)
    node = rc_tree_step(rc, probs, node);
  return node - (1u << bits);
}

// The same as a loop that runs until the node passes the tree's last level,
// for the long lengths' tree of eight levels, which few matches reach:
// written out it would cost more code than it saves instructions.
XZ_ALWAYS_INLINE uint32_t rc_tree_looped(range_decoder &rc, uint16_t *probs, uint32_t bits) {
  const uint32_t past_last_level = 1u << bits;
  uint32_t node = 1;
  do
    node = rc_tree_step(rc, probs, node);
  while (node < past_last_level);
  return node - past_last_level;
}

// A bit tree read least significant bit first.
XZ_ALWAYS_INLINE uint32_t rc_tree_reverse(range_decoder &rc, uint16_t *probs, uint32_t bits) {
  uint32_t node = 1;
  uint32_t symbol = 0;
  for (uint32_t i = 0; i < bits; ++i) {
    node = rc_tree_step(rc, probs, node);
    symbol |= (node & 1) << i;
  }
  return symbol;
}

// Bits of fixed probability one half. On ARM the subtraction's carry is the
// bit (set when code >= range), as in rc_tree_step, and the whole run of
// bits, refills included, is one loop of its own.
XZ_ALWAYS_INLINE uint32_t rc_direct(range_decoder &rc, uint32_t count) {
  uint32_t result = 0;
#if defined(KELVO_ARM)
  uint32_t range = rc.range, code = rc.code, byte;
  const uint8_t *next = rc.next;
  asm("1:\n\t"
      "mov     %[range], %[range], lsr #1\n\t"
      "subs    %[code], %[code], %[range]\n\t"
      "addcc   %[code], %[code], %[range]\n\t"
      "adc     %[result], %[result], %[result]\n\t"
      XZ_ARM_REFILL("byte")
      "\n\t"
      "subs    %[count], %[count], #1\n\t"
      "bne     1b"
      : [range] "+r"(range), [code] "+r"(code), [result] "+r"(result), [next] "+r"(next),
        [count] "+r"(count), [byte] "=&r"(byte)
      : [end] "r"(rc.end)
      : "cc", "memory");
  rc.range = range;
  rc.code = code;
  rc.next = next;
#else
  do {
    rc.range >>= 1;
    rc.code -= rc.range;
    const uint32_t mask = 0u - (rc.code >> 31); // all ones when the bit is 0
    rc.code += rc.range & mask;
    result = (result << 1) + (mask + 1);
    rc_normalize(rc);
  } while (--count != 0);
#endif
  return result;
}

// Match length minus 2.
XZ_ALWAYS_INLINE uint32_t decode_length(range_decoder &rc, lzma_length_model *lm,
                                        uint32_t pos_state) {
  if (rc_bit(rc, &lm->choice) == 0)
    return rc_tree(rc, lm->low[pos_state], 3);
  if (rc_bit(rc, &lm->choice2) == 0)
    return 8 + rc_tree(rc, lm->mid[pos_state], 3);
  return 16 + rc_tree_looped(rc, lm->high, 8);
}

// Match distance minus 1; all ones is the end marker, which LZMA2 forbids.
XZ_ALWAYS_INLINE uint32_t decode_distance(range_decoder &rc, lzma_model *m, uint32_t length) {
  const uint32_t length_state = length < 3 ? length : 3;
  const uint32_t slot = rc_tree(rc, m->dist_slot[length_state], 6);
  if (slot < 4)
    return slot;
  const uint32_t direct_bits = (slot >> 1) - 1;
  uint32_t dist = (2 | (slot & 1)) << direct_bits;
  if (slot < dist_model_end)
    return dist + rc_tree_reverse(rc, m->dist_special + dist - slot, direct_bits);
  dist += rc_direct(rc, direct_bits - 4) << 4;
  return dist + rc_tree_reverse(rc, m->dist_align, 4);
}

// Eight bytes from src to dst, which do not overlap. Without unaligned
// word access it is eight byte moves (the compiler would call memcpy for a
// builtin copy); with it, on ARMv7, two word loads and two word stores,
// written out because the compiler, told that no access may be unaligned,
// would move bytes, and must not merge them into a doubleword or multiple
// transfer, which needs alignment anyway; the host moves one 8-byte word.
XZ_ALWAYS_INLINE void copy_eight(uint8_t *dst, const uint8_t *src, bool unaligned_words) {
#if defined(KELVO_ARM)
#if __ARM_ARCH >= 7
  if (unaligned_words) {
    uint32_t low, high;
    asm volatile("ldr %[low], [%[src]]\n\t"
                 "ldr %[high], [%[src], #4]\n\t"
                 "str %[low], [%[dst]]\n\t"
                 "str %[high], [%[dst], #4]"
                 : [low] "=&r"(low), [high] "=&r"(high)
                 : [src] "r"(src), [dst] "r"(dst)
                 : "memory");
    return;
  }
#endif
  (void)unaligned_words;
  for (int i = 0; i < 8; ++i)
    dst[i] = src[i];
#else
  (void)unaligned_words;
  __builtin_memcpy(dst, src, 8);
#endif
}

// Copies a match of length bytes from distance bytes back; room is what is
// left of the chunk from dst on (at least length). Where the source lies at
// least eight bytes back and the chunk has room behind the match, eight bytes
// go at a time: the few bytes written past the match's end lie inside the
// chunk and are written again by what follows. A fill of one repeated byte
// goes to memset; the rest byte by byte.
XZ_ALWAYS_INLINE void copy_match(uint8_t *dst, size_t distance, uint32_t length, size_t room,
                                 bool unaligned_words) {
  const uint8_t *src = dst - distance;
  if (distance >= 8 && room - length >= 8) {
    uint8_t *const end = dst + length;
    do {
      copy_eight(dst, src, unaligned_words);
      dst += 8;
      src += 8;
    } while (dst < end);
    return;
  }
  if (distance == 1 && length >= long_match) {
    memset(dst, *src, length);
    return;
  }
  do
    *dst++ = *src++;
  while (--length != 0);
}

// Sets every probability that the literal contexts of lc + lp use to one half.
void reset_lzma_state(lzma_model *m, lzma_state *s, uint32_t literal_contexts) {
  uint16_t *p = &m->is_match[0][0];
  uint16_t *end = m->literal + lzma_literal_coder_size * literal_contexts;
  while (p != end)
    *p++ = prob_one / 2;
  s->state = 0;
  s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
}

// One LZMA chunk: decodes until out reaches chunk_end, the chunk's inflated
// end. Bytes before dict_start belong to an earlier dictionary (or to no
// dictionary at all) and are never referred to. False for corrupt data.
bool decode_lzma_chunk(xz_decoder *d, range_decoder &rc, uint8_t *out, size_t *pos_io,
                       size_t chunk_end, size_t dict_start, size_t dict_size) {
  lzma_model *const m = d->model;
  uint32_t state = d->lzma.state;
  uint32_t rep0 = d->lzma.rep0, rep1 = d->lzma.rep1, rep2 = d->lzma.rep2, rep3 = d->lzma.rep3;
  const uint32_t lc = d->lzma.lc;
  const uint32_t literal_pos_mask = d->lzma.literal_pos_mask;
  const uint32_t pos_mask = d->lzma.pos_mask;
  const bool unaligned_words = d->unaligned_words;
  size_t pos = *pos_io;
  bool ok = true;

  while (pos < chunk_end) {
    const size_t dict_pos = pos - dict_start;
    const uint32_t pos_state = static_cast<uint32_t>(dict_pos) & pos_mask;

    if (rc_bit(rc, &m->is_match[state][pos_state]) == 0) {
      const uint32_t prev = dict_pos != 0 ? out[pos - 1] : 0;
      const uint32_t context =
          ((static_cast<uint32_t>(dict_pos) & literal_pos_mask) << lc) + (prev >> (8 - lc));
      uint16_t *probs = m->literal + lzma_literal_coder_size * context;
      uint32_t symbol = 1;
      if (state < lzma_literal_states) {
        // A plain literal: the eight levels of its tree, four steps written
        // out per round.
#pragma GCC unroll 4
        for (int level = 0; level < 8; ++level)
          symbol = rc_tree_step(rc, probs, symbol);
      } else {
        // After a match the literal is coded against the byte at rep0: the
        // upper half of the coder serves while its bits agree with that
        // byte's, the lower half, as for a plain literal, from the first
        // bit that differs on.
        uint32_t match_byte = out[pos - rep0 - 1];
        do {
          match_byte <<= 1;
          const uint32_t match_bit = (match_byte >> 8) & 1;
          symbol = rc_tree_step(rc, probs + 0x100 + (match_bit << 8), symbol);
          if ((symbol & 1) != match_bit)
            break;
        } while (symbol < 0x100);
        while (symbol < 0x100)
          symbol = rc_tree_step(rc, probs, symbol);
      }
      out[pos++] = static_cast<uint8_t>(symbol);
      state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
      continue;
    }

    // Distances reach back no further than the dictionary's start or size.
    const size_t available = dict_pos < dict_size ? dict_pos : dict_size;
    // One length decoder serves both kinds of match, so that its bit trees
    // are in the code once.
    lzma_length_model *lengths;
    const bool is_rep = rc_bit(rc, &m->is_rep[state]) != 0;
    if (is_rep) {
      if (available == 0) {
        ok = false;
        break;
      }
      if (rc_bit(rc, &m->is_rep_g0[state]) == 0) {
        if (rc_bit(rc, &m->is_rep0_long[state][pos_state]) == 0) {
          // One byte from rep0.
          state = state < lzma_literal_states ? 9 : 11;
          out[pos] = out[pos - rep0 - 1];
          ++pos;
          continue;
        }
      } else {
        uint32_t dist;
        if (rc_bit(rc, &m->is_rep_g1[state]) == 0) {
          dist = rep1;
        } else {
          if (rc_bit(rc, &m->is_rep_g2[state]) == 0) {
            dist = rep2;
          } else {
            dist = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = dist;
      }
      lengths = &m->rep_length;
      state = state < lzma_literal_states ? 8 : 11;
    } else {
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      lengths = &m->match_length;
      state = state < lzma_literal_states ? 7 : 10;
    }
    uint32_t length = decode_length(rc, lengths, pos_state);
    if (!is_rep) {
      rep0 = decode_distance(rc, m, length);
      // Also refuses the end marker (all ones): no dictionary is that big.
      if (rep0 >= available) {
        ok = false;
        break;
      }
    }

    // A match never runs past its chunk.
    length += match_length_min;
    if (length > chunk_end - pos) {
      ok = false;
      break;
    }
    copy_match(out + pos, static_cast<size_t>(rep0) + 1, length, chunk_end - pos,
               unaligned_words);
    pos += length;
  }

  d->lzma.state = static_cast<uint8_t>(state);
  d->lzma.rep0 = rep0;
  d->lzma.rep1 = rep1;
  d->lzma.rep2 = rep2;
  d->lzma.rep3 = rep3;
  *pos_io = pos;
  return ok;
}

// Splits the chunk's lc/lp/pb byte; false for values LZMA2 does not allow.
bool set_lzma_properties(lzma_state *s, uint32_t props) {
  if (props >= 9 * 5 * 5)
    return false;
  uint32_t pb = 0;
  while (props >= 9 * 5) {
    props -= 9 * 5;
    ++pb;
  }
  uint32_t lp = 0;
  while (props >= 9) {
    props -= 9;
    ++lp;
  }
  if (props + lp > 4)
    return false;
  s->lc = static_cast<uint8_t>(props);
  s->literal_pos_mask = static_cast<uint8_t>((1u << lp) - 1);
  s->pos_mask = static_cast<uint8_t>((1u << pb) - 1);
  return true;
}

uint32_t literal_contexts(const lzma_state *s) {
  return (s->literal_pos_mask + 1) << s->lc;
}

} // namespace

xz_result xz_lzma2_decode_block(xz_decoder *decoder, const uint8_t *in, size_t in_size,
                                size_t *in_used, uint8_t *out, size_t *out_pos, size_t out_size,
                                uint32_t dict_size) {
  size_t ip = 0;
  size_t pos = *out_pos;
  size_t dict_start = pos;
  // The first chunk must reset the dictionary, and every dictionary reset
  // must be followed by new properties before LZMA data.
  bool need_dict_reset = true;
  bool need_props = true;
  xz_result result = xz_result_corrupt;

  for (;;) {
    if (ip == in_size)
      break;
    const uint32_t control = in[ip++];
    if (control == 0x00) {
      result = xz_result_stream_end;
      break;
    }
    if (control >= 0xE0 || control == 0x01) {
      need_props = true;
      need_dict_reset = false;
      dict_start = pos;
    } else if (need_dict_reset) {
      break;
    }

    if (control < 0x80) {
      // An uncompressed chunk: 0x01 with, 0x02 without a dictionary reset.
      if (control > 0x02 || in_size - ip < 2)
        break;
      const size_t size = ((static_cast<size_t>(in[ip]) << 8) | in[ip + 1]) + 1;
      ip += 2;
      if (in_size - ip < size)
        break;
      if (out_size - pos < size) {
        result = xz_result_stopped_early;
        break;
      }
      memcpy(out + pos, in + ip, size);
      ip += size;
      pos += size;
      continue;
    }

    // An LZMA chunk: sizes, the properties byte from reset level 2 on, then
    // the range coder's data.
    if (in_size - ip < 4)
      break;
    const size_t unpacked = ((static_cast<size_t>(control & 0x1F) << 16) |
                             (static_cast<size_t>(in[ip]) << 8) | in[ip + 1]) + 1;
    const size_t packed = ((static_cast<size_t>(in[ip + 2]) << 8) | in[ip + 3]) + 1;
    ip += 4;
    const uint32_t reset = (control >> 5) & 3;
    lzma_state *const s = &decoder->lzma;
    if (reset >= 2) {
      if (ip == in_size || !set_lzma_properties(s, in[ip]))
        break;
      ++ip;
      need_props = false;
    } else if (need_props) {
      break;
    }
    if (reset >= 1)
      reset_lzma_state(decoder->model, s, literal_contexts(s));
    // The range coder starts with a zero byte and four bytes of code.
    if (packed < 5 || in_size - ip < packed || in[ip] != 0x00)
      break;
    if (out_size - pos < unpacked) {
      result = xz_result_stopped_early;
      break;
    }
    range_decoder rc;
    rc.range = 0xFFFFFFFFu;
    rc.code = (static_cast<uint32_t>(in[ip + 1]) << 24) | (static_cast<uint32_t>(in[ip + 2]) << 16) |
              (static_cast<uint32_t>(in[ip + 3]) << 8) | in[ip + 4];
    rc.next = in + ip + 5;
    rc.end = in + ip + packed;
    rc.overrun = false;
    if (!decode_lzma_chunk(decoder, rc, out, &pos, pos + unpacked, dict_start, dict_size))
      break;
    // The chunk ends exactly where its data does, with the coder flushed.
    if (rc.overrun || rc.next != rc.end || rc.code != 0)
      break;
    ip += packed;
  }

  *in_used = ip;
  *out_pos = pos;
  return result;
}
