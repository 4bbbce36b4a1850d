// The stub's bounded printf-style formatter. Conversions c, s, d, i, o, u,
// x, X, p and %%, with flags - + space # 0, width, precision (either may be
// *) and the length modifiers hh, h, l and ll; %ls and %lc take UTF-16 text
// and write UTF-8. In this system l is the 32-bit length (the target's long):
// only ll takes a 64-bit argument. A conversion character outside that set
// ends the text.
//
// Nothing is ever stored at or past buffer[size]; a non-zero size always
// gets a terminating zero; the result is the length of the complete text.
#ifndef KELVO_STUB_FORMAT_H
#define KELVO_STUB_FORMAT_H

#include <stdarg.h>
#include <stdint.h>

// The cursor over the arguments: the platform's own variadic list, kept in a
// record so that helpers advance the caller's cursor.
struct format_arguments {
  va_list list;
};

uint32_t format_bounded(char *buffer, uint32_t size, const char *format, va_list args);
uint32_t format_into(char *buffer, uint32_t size, const char *format, ...);

// A width or precision field: decimal digits (wrapping at 32 bits), or '*'
// and the next int argument; anything else is 0 and moves neither cursor.
int32_t read_field_number(const char **format, format_arguments *args);

// The four decimal digits of value (below 10000), leading zeros included, in
// the four bytes before end.
void write_four_digits(char *end, uint32_t value);
// The four low decimal digits of value in the four bytes before end; returns
// value / 10000. Exact for values below 1,128,869,999, which every group
// sum of write_decimal_digits is.
uint32_t write_low_four_digits(char *end, uint32_t value);
// The decimal digits of value, ending just before end, within the 20 bytes
// before it, without leading zeros (none at all for 0); returns the first
// digit's place.
char *write_decimal_digits(char *end, uint64_t value);

#endif
