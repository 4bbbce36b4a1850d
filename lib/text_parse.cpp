/*
 * The scanners walk the caller's text in place and keep no state; the terminating NUL fits no
 * class they look for, so it stops them.
 */
#include "lib/text_parse.h"

#include "lib/char_class.h"
#include "lib/string_routines.h"

int text_starts_with(const char *text, const char *prefix) {
  // A shorter text differs at its NUL, and an empty prefix matches any text.
  return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

// The value of a digit or hexadecimal letter, 16 for any other byte, so that
// the one test "below the base" ends the number.
static uint32_t digit_value(uint8_t c) {
  const uint8_t kind = char_class_of(c);
  if ((kind & char_digit) != 0)
    return c - '0';
  // Setting bit 0x20 folds case: 'F' (0x46) becomes 'f', giving 15.
  if ((kind & char_hex_letter) != 0)
    return (c | 0x20u) - 'a' + 10;
  return 16;
}

uint64_t parse_unsigned_number(const char *text, const char **end, uint32_t base) {
  const char *p = text;
  const bool x_follows = p[0] == '0' && (static_cast<uint8_t>(p[1]) | 0x20u) == 'x';
  if (base == 0) {
    // Without a digit after the x, "0xg" is octal 0 and ends at the x.
    if (x_follows && char_is_hex_digit(static_cast<uint8_t>(p[2]))) {
      base = 16;
      p += 2;
    } else {
      base = p[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && x_follows) {
    p += 2;
  }
  uint64_t value = 0;
  for (;;) {
    const uint32_t digit = digit_value(static_cast<uint8_t>(*p));
    if (digit >= base)
      break;
    value = value * base + digit;
    ++p;
  }
  if (end != nullptr)
    *end = p;
  return value;
}

char *skip_whitespace(const char *text) {
  while (char_is_whitespace(static_cast<uint8_t>(*text)))
    ++text;
  return const_cast<char *>(text);
}
