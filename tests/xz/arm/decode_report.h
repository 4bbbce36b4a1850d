// The cases of the decoder's ARM check and the lines reported for them,
// built alike on the host and on ARM (no library, no division, no static
// data: a table in an inline function would be reached through a GOT that
// nothing relocates in the ARM program).
//
// The cases file is a run of records, each [in_size][out_room] as 32-bit
// little-endian words, then in_size bytes of input padded to four, and ends
// with an in_size of all ones.
#ifndef KELVO_TESTS_XZ_ARM_DECODE_REPORT_H
#define KELVO_TESTS_XZ_ARM_DECODE_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include "boot/boot_globals.h"
#include "boot/host_support.h"
#include "boot/unpack.h"
#include "lib/xz/xz.h"
#include "lib/xz/xz_internal.h"

inline uint32_t decode_report_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline char *decode_report_text(char *p, const char *text) {
  while (*text != 0)
    *p++ = *text++;
  return p;
}

inline char *decode_report_hex(char *p, uint32_t value) {
  for (int shift = 28; shift >= 0; shift -= 4) {
    const uint32_t digit = (value >> shift) & 15;
    *p++ = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
  }
  return p;
}

// Takes the next record of a cases file: false at the end marker.
inline bool decode_report_next(const uint8_t **records, const uint8_t **in, uint32_t *in_size,
                               uint32_t *out_room) {
  *in_size = decode_report_le32(*records);
  if (*in_size == 0xFFFFFFFFu)
    return false;
  *out_room = decode_report_le32(*records + 4);
  *in = *records + 8;
  *records = *in + ((*in_size + 3) & ~3u);
  return true;
}

// Appends text and then value in hex.
inline char *decode_report_field(char *p, const char *text, uint32_t value) {
  return decode_report_hex(decode_report_text(p, text), value);
}

// Writes "unaligned words <0 or 1>", the boot's judgement of the processor
// state (unaligned_words_allowed), then decodes every case over a fresh
// heap and writes one line per case:
// "case <n> result <r> in <in_pos> out <out_pos> crc <CRC-32 of the output>
// live <blocks live after the end>" (numbers in hex), then a line with the
// largest heap use, "heap <bytes>".
inline void run_decode_cases(const uint8_t *records, uint8_t *out, uint8_t *heap,
                             size_t heap_size, void (*write)(const char *)) {
  char line[160];
  uint32_t heap_largest = 0;
  {
    char *p = decode_report_field(line, "unaligned words ", unaligned_words_allowed() ? 1 : 0);
    p = decode_report_text(p, "\n");
    *p = 0;
    write(line);
  }
  const uint8_t *in;
  uint32_t in_size, out_room;
  for (uint32_t index = 0; decode_report_next(&records, &in, &in_size, &out_room); ++index) {
    host_boot_reset(heap, heap_size);
    fill_crc32_byte_table();
    const xz_hooks hooks = unpack_xz_hooks();
    xz_decoder *decoder = xz_dec_init(0, 0, &hooks);
    xz_buffer b = {in, 0, in_size, out, 0, out_room};
    uint32_t result = xz_result_out_of_memory;
    if (decoder != nullptr) {
      const uint32_t used = static_cast<uint32_t>(heap_cursor - heap_base);
      heap_largest = used > heap_largest ? used : heap_largest;
      result = xz_dec_run(decoder, &b);
      xz_dec_end(decoder);
    }
    const uint32_t crc = xz_crc32(crc32_byte_table, out, b.out_pos, 0);

    char *p = decode_report_field(line, "case ", index);
    p = decode_report_field(p, " result ", result);
    p = decode_report_field(p, " in ", static_cast<uint32_t>(b.in_pos));
    p = decode_report_field(p, " out ", static_cast<uint32_t>(b.out_pos));
    p = decode_report_field(p, " crc ", crc);
    p = decode_report_field(p, " live ", static_cast<uint32_t>(heap_live_count));
    p = decode_report_text(p, "\n");
    *p = 0;
    write(line);
  }
  char *p = decode_report_field(line, "heap ", heap_largest);
  p = decode_report_text(p, "\n");
  *p = 0;
  write(line);
}

#endif
