// Small text scanners over NUL-terminated byte strings, with the classes of
// lib/char_class.h.
#ifndef KELVO_LIB_TEXT_PARSE_H
#define KELVO_LIB_TEXT_PARSE_H

#include <stdint.h>

// 1 when text begins with the whole of prefix (a shorter text does not), else 0.
int text_starts_with(const char *text, const char *prefix);

// Reads an unsigned number in the given base (2 to 16), or with base 0 in the
// base its prefix names: 0x or 0X and a hexadecimal digit for 16, a leading 0
// for 8, else 10. Base 16 also skips a 0x or 0X prefix. The value wraps at
// 64 bits. *end (when end is not null) gets the first byte not read; with no
// digit the result is 0 and *end is where the digits would have started.
uint64_t parse_unsigned_number(const char *text, const char **end, uint32_t base);

// The first byte at or after text that is not white space (NUL is not).
char *skip_whitespace(const char *text);

#endif
