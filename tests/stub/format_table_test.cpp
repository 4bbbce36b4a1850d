// The formatter's documented cases, each checked whole and, for every
// buffer size up to one past its length, for what the bounded store keeps.
#include "stub/format.h"
#include "stub/uefi.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using format_run = std::function<uint32_t(char *buffer, uint32_t size)>;

// The arguments are bound inside run, so cases with different argument types share one vector and
// a case can be run again at another buffer size.
struct format_case {
  const char *format;
  format_run run;
  // A std::string rather than a literal because a text may hold zero bytes: "%c" with 0 expects a
  // text of length 1.
  std::string expected;
  bool utf16; // the stored prefix may end early, before a UTF-8 sequence
};

// The arguments are pasted into a lambda that captures nothing, so they may name only constants or
// objects of static storage, such as no_text and mixed_units below. The ## drops the comma when a
// case has no arguments, as "%%" does. expected must be a string literal: sizeof counts its bytes,
// so "\0" is an array of two and gives a text of one zero byte.
#define FORMAT_CASE(fmt, expected, ...)                                                        \
  format_case {                                                                                \
    fmt, [](char *buffer, uint32_t size) { return format_into(buffer, size, fmt, ##__VA_ARGS__); }, \
        std::string(expected, sizeof(expected) - 1), false                                     \
  }
// Differs from FORMAT_CASE in the flag alone. It marks texts made from 16-bit units, where a cut
// falls between whole UTF-8 sequences and may leave the stored text shorter than the buffer
// allows.
#define FORMAT_CASE_UTF16(fmt, expected, ...)                                                  \
  format_case {                                                                                \
    fmt, [](char *buffer, uint32_t size) { return format_into(buffer, size, fmt, ##__VA_ARGS__); }, \
        std::string(expected, sizeof(expected) - 1), true                                      \
  }

// UTF-8 lengths 1, 2, 3, 4 (a surrogate pair) and 1, 11 bytes in all. "%.5ls" keeps 1 + 2 = 3
// bytes, since the next sequence would end at 6; "%.10ls" keeps 1 + 2 + 3 + 4 = 10, exactly its
// precision.
const CHAR16 mixed_units[] = {0x41, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0x42, 0};
// An unpaired high surrogate becomes U+FFFD, three bytes, and the 'A' after it must survive. So
// precision 3 yields nothing here only if the bound is applied otherwise than for a replacement
// that fits; the cases below fix the results as empty for 3 and both characters for 4.
const CHAR16 lone_high_then_a[] = {0xD800, 0x41, 0};
const CHAR16 lone_low_then_a[] = {0xDC00, 0x41, 0};
const CHAR16 a_e_acute[] = {0x41, 0xE9, 0};
const CHAR16 last_two_first_three[] = {0x7FF, 0x800, 0}; // 2 and 3 bytes of UTF-8
// Typed null pointers for "%s" and "%ls". The text "(null)" appears whole or not at all: "%.5s"
// gives nothing, as 5 is less than its 6 characters.
const char *const no_text = nullptr;
const CHAR16 *const no_units = nullptr;

// Builds the table anew on each call; both FormatTable tests walk it, so a row added here is
// checked for its whole text and for each buffer size.
std::vector<format_case> documented_cases() {
  // Some rows traced: "%hd" of 0x18281 keeps the low 16 bits, 0x8281 = 33409, which is 33409 -
  // 65536 = -32127 when signed. "%.0hhu" of 0x100 narrows to 0 first, and a zero with precision 0
  // has no digits. "%05.3d" of -7 ignores the 0 flag because a precision is given, so "-007" is
  // padded with a space. In "%08.*d" the precision -3 counts as absent, so the zeros stay. "%lc"
  // of 0x12345 uses 0x2345 alone.
  return {
      FORMAT_CASE("%5d", "   42", 42),
      FORMAT_CASE("%-5d", "-42  ", -42),
      FORMAT_CASE("%05d", "00007", 7),
      FORMAT_CASE("%+d", "+0", 0),
      FORMAT_CASE("%+ d", "+1234", 1234),
      FORMAT_CASE("% 5d", "   42", 42),
      FORMAT_CASE("%+05d", "-0007", -7),
      FORMAT_CASE("%-05d", "0    ", 0),
      FORMAT_CASE("%05.3d", " -007", -7),
      FORMAT_CASE("%.0d", "", 0),
      FORMAT_CASE("%+.0d", "+", 0),
      FORMAT_CASE("%5.0d", "     ", 0),
      FORMAT_CASE("%.10d", "-0000000042", -42),
      FORMAT_CASE("%*d", "42   ", -5, 42),
      FORMAT_CASE("%.*d", "042", 3, 42),
      FORMAT_CASE("%08.*d", "00000042", -3, 42),
      FORMAT_CASE("%+5u", "   42", 42u),
      FORMAT_CASE("%#u", "42", 42u),
      FORMAT_CASE("%#x", "0x0", 0u),
      FORMAT_CASE("%#.0x", "", 0u),
      FORMAT_CASE("%#X", "0XABC", 2748u),
      FORMAT_CASE("%#08x", "0x000008", 8u),
      FORMAT_CASE("%5.3x", "  00a", 10u),
      FORMAT_CASE("%#o", "0", 0u),
      FORMAT_CASE("%#o", "010", 8u),
      FORMAT_CASE("%#.3o", "010", 8u),
      FORMAT_CASE("%#.0o", "0", 0u),
      FORMAT_CASE("%-#6o", "010   ", 8u),
      FORMAT_CASE("%p", "0000001f", reinterpret_cast<void *>(31)),
      FORMAT_CASE("%#p", "0x00000000", static_cast<void *>(nullptr)),
      FORMAT_CASE("%.2p", "1f", reinterpret_cast<void *>(31)),
      FORMAT_CASE("%012p", "00000000beef", reinterpret_cast<void *>(0xBEEF)),
      FORMAT_CASE("%hd", "-32127", 0x18281),
      FORMAT_CASE("%hhu", "255", 0x1FF),
      FORMAT_CASE("%.0hhu", "", 0x100),
      FORMAT_CASE("%lld", "9223372036854775807", static_cast<uint64_t>(0x7FFFFFFFFFFFFFFFull)),
      FORMAT_CASE("%lld", "-9223372036854775808", static_cast<uint64_t>(0x8000000000000000ull)),
      FORMAT_CASE("%llo", "1777777777777777777777", ~0ull),
      // The slot alignment of a 64-bit argument is the platform's; here the
      // host's, which places it in the next argument.
      FORMAT_CASE("%d %lld", "5 1", 5, 1ull),
      FORMAT_CASE("%c", "\0", 0),
      FORMAT_CASE("%03c", "  A", 0x41),
      FORMAT_CASE("%s", "(null)", no_text),
      FORMAT_CASE("%.5s", "", no_text),
      FORMAT_CASE("%8s", "  (null)", no_text),
      FORMAT_CASE("%.3s", "hel", "hello"),
      FORMAT_CASE_UTF16("%ls", "\x41\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x42", mixed_units),
      FORMAT_CASE_UTF16("%.5ls", "\x41\xC3\xA9", mixed_units),
      FORMAT_CASE_UTF16("%.10ls", "\x41\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", mixed_units),
      FORMAT_CASE_UTF16("%.3ls", "", lone_high_then_a),
      FORMAT_CASE_UTF16("%.4ls", "\xEF\xBF\xBD\x41", lone_high_then_a),
      FORMAT_CASE_UTF16("%ls", "\xEF\xBF\xBD\x41", lone_low_then_a),
      FORMAT_CASE_UTF16("%lc", "", 0),
      FORMAT_CASE_UTF16("%lc", "\xEF\xBF\xBD", 0xD800),
      FORMAT_CASE_UTF16("%lc", "\xE2\x8D\x85", 0x12345),
      FORMAT_CASE("%%", "%"),
      FORMAT_CASE("%5%", ""),
      FORMAT_CASE("ab%f", "ab"),
      FORMAT_CASE("ab%zd", "ab"),
      FORMAT_CASE("%5*d", "", 3, 4),
      // More of the same rules.
      FORMAT_CASE("%ls", "(null)", no_units),
      FORMAT_CASE("%.2ls", "", no_units),
      FORMAT_CASE_UTF16("%-4ls|", "A\xC3\xA9 |", a_e_acute),
      FORMAT_CASE_UTF16("%ls", "\xDF\xBF\xE0\xA0\x80", last_two_first_three),
      FORMAT_CASE_UTF16("%.4ls", "\xDF\xBF", last_two_first_three),
      FORMAT_CASE_UTF16("%.5ls", "\xDF\xBF\xE0\xA0\x80", last_two_first_three),
      FORMAT_CASE_UTF16("%lc", "\xE0\xA0\x80", 0x800),
      FORMAT_CASE_UTF16("%lc", "\xDF\xBF", 0x7FF),
      FORMAT_CASE("%6.2s|", "    he|", "hello"),
      FORMAT_CASE("%-3c|", "x  |", 'x'),
      FORMAT_CASE("%hhd", "-1", 0xFF),
      FORMAT_CASE("%hu", "65535", -1),
      FORMAT_CASE("%lu", "4294967295", 0xFFFFFFFFu),
      FORMAT_CASE("%li", "-1", 0xFFFFFFFFu),
      FORMAT_CASE("%llx", "123456789abcdef0", 0x123456789ABCDEF0ull),
      FORMAT_CASE("%llu", "18446744073709551615", ~0ull),
      FORMAT_CASE("%x", "ffffffff", 0xFFFFFFFFu),
      FORMAT_CASE("%X", "DEADBEEF", 0xDEADBEEFu),
      FORMAT_CASE("%-+5d|", "+7   |", 7),
      FORMAT_CASE("% d", " 7", 7),
      FORMAT_CASE("% d", "-7", -7),
      FORMAT_CASE("%0-5d|", "7    |", 7),
      FORMAT_CASE("%.*s|", "hello|", -1, "hello"),
      FORMAT_CASE("%-*d|", "1  |", 3, 1),
      FORMAT_CASE("%.d", "", 0),
      FORMAT_CASE("%#5x", "  0xa", 10u),
      FORMAT_CASE("%#-6X|", "0XA   |", 10u),
      FORMAT_CASE("%d", "-2147483648", INT32_MIN),
      FORMAT_CASE("%i", "2147483647", INT32_MAX),
      FORMAT_CASE("abc", "abc"),
      FORMAT_CASE("\xC3\xA9%", "\xC3\xA9"),
      FORMAT_CASE("%#.3x", "0x00a", 10u),
      FORMAT_CASE("%#llx", "0x1", 1ull),
      FORMAT_CASE("%hp", "00000010", reinterpret_cast<void *>(16)),
  };
}

// Runs a case with room to spare and returns the stored text; the formatter's own count goes to
// length, so a caller can check the two separately.
std::string format_whole(const format_case &c, uint32_t *length) {
  // Filled with a byte other than zero, so a position the formatter skipped shows up as '~' in the
  // comparison.
  std::vector<char> buffer(4096, '\x7e');
  *length = c.run(buffer.data(), static_cast<uint32_t>(buffer.size()));
  // The reported count, not the first zero, ends the text, which keeps stored zero bytes. The
  // minimum stops the copy at the buffer's end should the count be larger than 4096.
  return std::string(buffer.data(), std::min<size_t>(*length, buffer.size()));
}

} // namespace

TEST(FormatTable, EveryDocumentedCaseGivesItsTextAndLength) {
  for (const format_case &c : documented_cases()) {
    SCOPED_TRACE(c.format);
    // Set by format_whole, so the text comparison has to stay ahead of the length comparison.
    uint32_t length;
    EXPECT_EQ(format_whole(c, &length), c.expected);
    EXPECT_EQ(length, c.expected.size());
  }
}

// Every size from 0 to one past the text: the same result, nothing stored
// at or past size, a zero at min(length, size - 1), and before it the
// text's beginning (for UTF-16 text, possibly ended early by a zero).
TEST(FormatTable, EverySizeKeepsTheTextsBeginningAndItsLength) {
  for (const format_case &c : documented_cases()) {
    const uint32_t full = static_cast<uint32_t>(c.expected.size());
    // For "   42", full is 5 and the sizes are 0 to 6; 6 is the first that holds the text and its
    // closing zero.
    for (uint32_t size = 0; size <= full + 1; ++size) {
      SCOPED_TRACE(std::string(c.format) + " size " + std::to_string(size));
      // At the largest size, full + 1, seven filler bytes still lie beyond the limit to reveal a
      // store past it.
      std::vector<char> buffer(full + 8, '\x7e');
      // At size 0 the pointer is null, so a store of even the closing zero would fault; the full
      // length must come back all the same.
      EXPECT_EQ(c.run(size == 0 ? nullptr : buffer.data(), size), full);
      for (uint32_t i = size; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], '\x7e') << "stored at " << i;
      // There is no room for a closing zero, and size - 1 would wrap to 4294967295.
      if (size == 0)
        continue;
      // For "   42" at size 3, end is 2: two spaces are kept and the zero is at index 2. At size 6
      // both bounds are 5.
      const uint32_t end = std::min(full, size - 1);
      EXPECT_EQ(buffer[end], '\0');
      if (!c.utf16) {
        // Built with an explicit length because "%c" of 0 has a zero byte inside its text.
        EXPECT_EQ(std::string(buffer.data(), end), c.expected.substr(0, end));
      } else {
        // The first zero marks what was kept. With mixed_units at size 5, 'A' and the two-byte
        // sequence fill indexes 0 to 2; the three-byte one would take 3 to 5, past the last index
        // 4, so a zero at 3 ends the text.
        const size_t stored = std::strlen(buffer.data());
        EXPECT_EQ(std::string(buffer.data(), stored), c.expected.substr(0, stored));
      }
    }
  }
}

TEST(FormatBoundedStore, SizesZeroOneAndFourOfAnIntegerText) {
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  // The whole text is "ab123cd", 7 characters, whichever size is passed.
  EXPECT_EQ(format_into(nullptr, 0, "ab%dcd", 123), 7u);
  // A real buffer with size 0 must stay untouched, including its first byte.
  EXPECT_EQ(format_into(buffer, 0, "ab%dcd", 123), 7u);
  EXPECT_EQ(std::string(buffer, 8), "########");
  EXPECT_EQ(format_into(buffer, 1, "ab%dcd", 123), 7u);
  // Size 1 has room for the closing zero only. The explicit length 8 is needed because the
  // expected bytes begin with a zero.
  EXPECT_EQ(std::string(buffer, 8), std::string("\0#######", 8));
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(format_into(buffer, 4, "ab%dcd", 123), 7u);
  // The cut may fall inside a number: three characters and the zero fill the 4 bytes, and the rest
  // keeps its filler.
  EXPECT_EQ(std::string(buffer, 8), std::string("ab1\0####", 8));
}

TEST(FormatBoundedStore, AUtf8SequenceThatWouldReachTheLastByteIsReplacedByAZero) {
  const CHAR16 units[] = {0x41, 0xE9, 0x20AC, 0};
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(format_into(buffer, 6, "%ls", units), 6u);
  // The three-byte sequence would fill indexes 3 to 5, but 5 is reserved for the closing zero. A
  // zero is stored at 3 instead, index 4 is never written and keeps its '#', and the usual zero
  // goes to 5. The count stays 1 + 2 + 3 = 6.
  EXPECT_EQ(std::string(buffer, 8), std::string("\x41\xC3\xA9\0#\0##", 8));
}

TEST(FormatBoundedStore, AUtf8SequenceEndingJustBeforeTheLastByteIsStored) {
  const CHAR16 units[] = {0x20AC, 0x41, 0};
  char buffer[6];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(format_into(buffer, 4, "%ls", units), 4u);
  // The sequence fills indexes 0 to 2 and the zero takes index 3, so 'A' is counted in the result
  // 4 but not stored.
  EXPECT_EQ(std::string(buffer, 6), std::string("\xE2\x82\xAC\0##", 6));
}

// U+0800, the first character of three UTF-8 bytes: stored whole only when
// all three lie before the last byte, else a zero stands in its place.
TEST(FormatBoundedStore, TheFirstThreeByteCharacterIsStoredWholeOrNotAtAll) {
  const CHAR16 units[] = {0x800, 0};
  struct store_case {
    uint32_t size;
    std::string stored; // the buffer's first five bytes
  };
  // At size 2 the substitute zero is at 0 and the closing one at 1. At size 3 they are at 0 and 2,
  // leaving index 1 as filler. At size 4 the sequence fits before the closing zero at 3.
  const store_case cases[] = {
      {2, std::string("\0\0###", 5)},
      {3, std::string("\0#\0##", 5)},
      {4, std::string("\xE0\xA0\x80\0#", 5)},
  };
  for (const store_case &c : cases) {
    char buffer[5];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(format_into(buffer, c.size, "%ls", units), 3u) << c.size;
    EXPECT_EQ(std::string(buffer, 5), c.stored) << c.size;
  }
}

TEST(FormatBoundedStore, ALongTextIsCountedWhole) {
  char buffer[16];
  // 300 for the padded number, 1 for the bar and 4 for "tail". The first 299 characters are
  // spaces, so 15 of them fill the buffer ahead of its zero.
  EXPECT_EQ(format_into(buffer, sizeof buffer, "%300d|%s", 1, "tail"), 305u);
  EXPECT_EQ(std::string(buffer), std::string(15, ' '));
}

TEST(FormatFieldNumber, DigitsAsteriskOrNothing) {
  struct reader {
    // A variadic function, so read_field_number works on a real argument list. Packing the field's
    // value and the next unread argument into one number lets a single comparison check both.
    static int32_t read(const char *text, const char **after, ...) {
      format_arguments args;
      va_start(args.list, after);
      *after = text;
      // The list is handed over by address, so an argument taken for an asterisk is also gone for
      // the va_arg that follows.
      const int32_t value = read_field_number(after, &args);
      // The next argument shows whether the cursor moved.
      const int32_t next = va_arg(args.list, int32_t);
      va_end(args.list);
      return value * 1000 + next;
    }
  };
  const char *after;
  const char digits[] = "123x";
  // Digits consume no argument: 7 is still next, and the text pointer stops at the 'x'.
  EXPECT_EQ(reader::read(digits, &after, 7, 8), 123 * 1000 + 7);
  EXPECT_EQ(after, digits + 3);
  const char star[] = "*d";
  // The asterisk takes -4, so 9 is next and the result is -3991. The negative value comes back
  // unchanged; its meaning as a width or precision is left to the caller.
  EXPECT_EQ(reader::read(star, &after, -4, 9), -4 * 1000 + 9);
  EXPECT_EQ(after, star + 1);
  const char other[] = "d";
  // With neither digits nor an asterisk the value is 0, no argument is taken and the text pointer
  // stays put.
  EXPECT_EQ(reader::read(other, &after, 5, 6), 5);
  EXPECT_EQ(after, other);
  // Digits wrap at 32 bits: 4294967297 is 1.
  const char wrapping[] = "4294967297";
  EXPECT_EQ(reader::read(wrapping, &after, 0), 1000);
}

// Two widths of 2^31 - 1 bring the running length to within 3 of 2^32; a
// UTF-8 sequence then must not be stored through a length that wraps. (The
// 32-bit count itself wraps past 4 GiB of text; only the buffer matters.)
TEST(FormatBoundedStore, AUtf8SequenceAfterLengthsNear4GiBStaysInTheBuffer) {
  const CHAR16 units[] = {0xE9, 0};
  std::vector<char> buffer(64, '#');
  // The widths add up to 4294967294, and the two bytes of U+00E9 would bring a 32-bit sum to
  // exactly 0, which a careless bound check would accept. The returned count is not compared.
  format_into(buffer.data(), 16, "%2147483647s%2147483647s%ls", "", "", units);
  EXPECT_NE(std::memchr(buffer.data(), '\0', 16), nullptr);
  // The 48 bytes after the 16 allowed must all keep their filler.
  EXPECT_EQ(std::string(buffer.data() + 16, 48), std::string(48, '#'));
}
