// The class table, checked against the classes of ISO 8859-1 spelt out here
// range by range.
#include "lib/char_class.h"

#include <gtest/gtest.h>

namespace {

// Classes overlap, so bits are collected rather than chosen: 'A' is upper and hex letter, tab
// (0x09) is control and whitespace, and 0xA0 is whitespace and hard space.
uint8_t expected_class(unsigned c) {
  auto in = [c](unsigned low, unsigned high) { return c >= low && c <= high; };
  uint8_t bits = 0;
  if (in(0x00, 0x1F) || c == 0x7F)
    bits |= char_control;
  if (in(0x09, 0x0D) || c == 0x20 || c == 0xA0)
    bits |= char_whitespace;
  if (c == 0x20 || c == 0xA0)
    bits |= char_hard_space;
  if (in('0', '9'))
    bits |= char_digit;
  // The gaps at 0xD7 and 0xF7 are the multiplication and division signs, which sit among the
  // Latin-1 letters but count as punctuation below.
  if (in('A', 'Z') || in(0xC0, 0xD6) || in(0xD8, 0xDE))
    bits |= char_upper;
  if (in('a', 'z') || in(0xDF, 0xF6) || in(0xF8, 0xFF))
    bits |= char_lower;
  if (in('a', 'f') || in('A', 'F'))
    bits |= char_hex_letter;
  if (in(0x21, 0x2F) || in(0x3A, 0x40) || in(0x5B, 0x60) || in(0x7B, 0x7E) || in(0xA1, 0xBF) ||
      c == 0xD7 || c == 0xF7)
    bits |= char_punctuation;
  return bits;
}

} // namespace

TEST(CharClass, EveryByteHasItsLatin1Classes) {
  for (unsigned c = 0; c < 256; ++c)
    EXPECT_EQ(char_class_table[c], expected_class(c)) << std::hex << c;
}

TEST(CharClass, TheC1ControlsHaveNoClass) {
  for (unsigned c = 0x80; c <= 0x9F; ++c)
    EXPECT_EQ(char_class_of(static_cast<uint8_t>(c)), 0) << std::hex << c;
}

TEST(CharClass, Accessors) {
  // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and never end the
  // loop. Expected values are written out again, so a wrong mask in an accessor shows even when
  // the table is right.
  for (unsigned c = 0; c < 256; ++c) {
    const uint8_t byte = static_cast<uint8_t>(c);
    EXPECT_EQ(char_is_whitespace(byte), (c >= 9 && c <= 13) || c == 0x20 || c == 0xA0) << c;
    EXPECT_EQ(char_is_digit(byte), c >= '0' && c <= '9') << c;
    EXPECT_EQ(char_is_hex_digit(byte),
              (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
        << c;
  }
}
