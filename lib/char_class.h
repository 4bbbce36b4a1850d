// Character classes of the 256 byte values, read as ISO 8859-1, for the
// EFI stub's command-line handling. One class byte per value; a byte may be
// in several classes (a-f are lower case and hexadecimal letters).
#ifndef KELVO_LIB_CHAR_CLASS_H
#define KELVO_LIB_CHAR_CLASS_H

#include <stdint.h>

enum char_class_bits : uint8_t {
  char_upper = 0x01,
  char_lower = 0x02,
  char_digit = 0x04,
  char_control = 0x08,
  char_punctuation = 0x10,
  char_whitespace = 0x20,
  char_hex_letter = 0x40, // a-f and A-F
  char_hard_space = 0x80, // the space characters 0x20 and 0xA0
};

// Bytes 0x80 to 0x9F belong to no class.
extern "C" const uint8_t char_class_table[256];

inline uint8_t char_class_of(uint8_t c) { return char_class_table[c]; }
inline bool char_is_whitespace(uint8_t c) { return (char_class_table[c] & char_whitespace) != 0; }
inline bool char_is_digit(uint8_t c) { return (char_class_table[c] & char_digit) != 0; }
inline bool char_is_hex_digit(uint8_t c) {
  return (char_class_table[c] & (char_digit | char_hex_letter)) != 0;
}

#endif
