/*
 * Checks the prefix test, the unsigned number parser and the white space skipper against fixed
 * inputs. Number rows compare both the value and the place where parsing stopped. The place
 * matters because a failed parse and a parsed 0 return the same value.
 */
#include "lib/text_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// consumed is the distance from text to the end pointer. It is 0 when no digit was found, which a
// value of 0 alone cannot tell.
struct number_case {
  const char *text;
  uint32_t base;
  uint64_t value;
  size_t consumed;
};

} // namespace

TEST(TextParse, StartsWith) {
  EXPECT_EQ(text_starts_with("efifb:list", "efifb:"), 1);
  EXPECT_EQ(text_starts_with("efifb:", "efifb:"), 1);
  EXPECT_EQ(text_starts_with("efifb", "efifb:"), 0);
  EXPECT_EQ(text_starts_with("Efifb:", "efifb:"), 0);
  EXPECT_EQ(text_starts_with("anything", ""), 1);
  EXPECT_EQ(text_starts_with("", ""), 1);
  EXPECT_EQ(text_starts_with("", "a"), 0);
}

TEST(TextParse, UnsignedNumbers) {
  const number_case cases[] = {
      {"123", 10, 123, 3},
      {"123abc", 10, 123, 3},
      {"", 10, 0, 0},
      {"x", 10, 0, 0},
      {"0x1F", 0, 31, 4},
      {"0X1f", 0, 31, 4},
      {"0xg", 0, 0, 1},        // no hexadecimal digit after 0x: octal 0, then x
      {"0x", 0, 0, 1},
      {"017", 0, 15, 3},
      {"08", 0, 0, 1},
      {"0", 0, 0, 1},
      {"42", 0, 42, 2},
      {"ff", 16, 255, 2},
      {"0xff", 16, 255, 4},
      {"0x", 16, 0, 2},        // base 16 skips 0x whatever follows
      {"0XZ", 16, 0, 2},
      {"FfAa", 16, 0xFFAA, 4},
      {"fg", 16, 15, 1},
      {"777", 8, 511, 3},
      {"778", 8, 63, 2},
      {"101102", 2, 0b10110, 5},
      {"18446744073709551615", 10, 18446744073709551615ull, 20},
      {"18446744073709551616", 10, 0, 20},     // wraps
      {"18446744073709551617", 10, 1, 20},
      {"1\xA0", 10, 1, 1},
      {" 1", 10, 0, 0},
  };
  for (const number_case &c : cases) {
    const char *end = nullptr;
    EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text << " base " << c.base;
    // The end pointer is optional: passing null must not change the value.
    EXPECT_EQ(parse_unsigned_number(c.text, nullptr, c.base), c.value);
  }
}

TEST(TextParse, SkipWhitespace) {
  // Seven characters are skipped, 0xA0 among them. The x also ends the hexadecimal escape; a
  // letter from a to f in its place would become part of it.
  const char text[] = " \t\n\v\f\r\xA0x y";
  EXPECT_EQ(skip_whitespace(text), text + 7);
  const char none[] = "x";
  EXPECT_EQ(skip_whitespace(none), none);
  const char only[] = "  ";
  EXPECT_EQ(skip_whitespace(only), only + 2);
  const char latin[] = "\x85x"; // NEL is no white space here
  EXPECT_EQ(skip_whitespace(latin), latin);
}
