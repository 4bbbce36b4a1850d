// The lines the formatter's ARM check prints for each case, built alike on
// the host and on ARM (no library, no formatter, no division):
// "F<n> <length> <hex>" for a large buffer and "B<n> <length> <hex>" for the
// six bytes of a six-byte buffer, filled with 0x7E beforehand.
#ifndef KELVO_TESTS_STUB_ARM_FORMAT_REPORT_H
#define KELVO_TESTS_STUB_ARM_FORMAT_REPORT_H

#include <stdint.h>

// A local table: a static one in an inline function would be reached
// through the GOT, which nothing relocates in this check.
inline char *format_report_number(char *p, uint32_t value) {
  const uint32_t powers[] = {1000000000u, 100000000u, 10000000u, 1000000u, 100000u,
                                    10000u,      1000u,      100u,      10u,      1u};
  bool started = false;
  for (uint32_t power : powers) {
    char digit = '0';
    for (; value >= power; value -= power)
      ++digit;
    if (digit != '0' || started || power == 1) {
      *p++ = digit;
      started = true;
    }
  }
  return p;
}

// Writes the line into line (room for 26 + 2 x count bytes) and returns it.
inline char *format_report_line(char *line, char kind, uint32_t index, uint32_t length, const char *bytes,
                                uint32_t count) {
  char *p = line;
  *p++ = kind;
  p = format_report_number(p, index);
  *p++ = ' ';
  p = format_report_number(p, length);
  *p++ = ' ';
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t byte = static_cast<uint8_t>(bytes[i]);
    *p++ = "0123456789abcdef"[byte >> 4];
    *p++ = "0123456789abcdef"[byte & 15];
  }
  *p++ = '\n';
  *p = 0;
  return line;
}

#endif
