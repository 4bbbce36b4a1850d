// The image's string routines against the C library, on tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/string_routines.h"

// lib/string_routines.h renamed ours to kelvo_*; the C library's stay reachable.
#undef strlen
#undef strnlen
#undef memset
#undef memcpy
#undef memmove
#undef memcmp
#undef memchr
#undef strcmp
#undef strrchr
#undef strstr
#undef strncmp

namespace {

// Reduces a comparison result to -1, 0 or 1, since the C standard fixes only the sign of what
// strcmp, strncmp and memcmp return.
int sign(int v) { return (v > 0) - (v < 0); }

// Holds the empty string, strings that are prefixes of others, a pair differing only in the last
// letter, and bytes above 0x7f, which would order wrongly if compared as signed char.
const char *const texts[] = {"", "a", "abc", "abd", "ab", "hello world", "\x80\xff", "\x7f",
                             "kelvo,usable-memory", "memory", "memory@0"};

TEST(StringRoutines, LengthsMatchTheCLibrary) {
  for (const char *t : texts) {
    EXPECT_EQ(kelvo_strlen(t), std::strlen(t)) << t;
    // The limits fall at zero, inside the longer texts, and past the end of them all.
    for (size_t max : {size_t(0), size_t(1), size_t(3), size_t(100)})
      EXPECT_EQ(kelvo_strnlen(t, max), ::strnlen(t, max)) << t << " " << max;
  }
}

TEST(StringRoutines, ComparisonsGiveTheUnsignedByteDifference) {
  for (const char *a : texts) {
    for (const char *b : texts) {
      // Walks to the first difference or the shared terminator and subtracts there: "abc" against
      // "abd" gives 99 - 100 = -1, and "" against "\x80\xff" gives 0 - 128 = -128.
      const int expected = [&] {
        size_t i = 0;
        while (a[i] && a[i] == b[i])
          ++i;
        return int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i]));
      }();
      EXPECT_EQ(kelvo_strcmp(a, b), expected) << a << " / " << b;
      EXPECT_EQ(sign(kelvo_strcmp(a, b)), sign(std::strcmp(a, b)));
      for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(50)})
        EXPECT_EQ(sign(kelvo_strncmp(a, b, n)), sign(std::strncmp(a, b, n))) << a << " " << b << n;
      // Takes in the shorter string's terminator but never reads past either string: "ab" and
      // "abc" give n = 3, comparing 0 with 'c'.
      const size_t n = std::min(std::strlen(a), std::strlen(b)) + 1;
      EXPECT_EQ(sign(kelvo_memcmp(a, b, n)), sign(std::memcmp(a, b, n)));
    }
  }
  // As unsigned bytes 0xff - 0x01 is 0xfe; signed ones would give -2.
  EXPECT_EQ(kelvo_memcmp("\x01\xff", "\x01\x01", 2), 0xfe);
  EXPECT_EQ(kelvo_memcmp("\x01", "\xff", 1), 1 - 255);
  EXPECT_EQ(kelvo_memcmp("abc", "abd", 0), 0);
}

TEST(StringRoutines, SearchesMatchTheCLibrary) {
  for (const char *t : texts) {
    // Searching for 0 must find the terminator, and 0xff must match the stored byte whether or not
    // char is signed.
    for (int c : {int('a'), int('o'), int('l'), 0, 0xff, int('z')}) {
      EXPECT_EQ(kelvo_strrchr(t, c), std::strrchr(t, c)) << t << " " << c;
      EXPECT_EQ(kelvo_memchr(t, c, std::strlen(t) + 1), std::memchr(t, c, std::strlen(t) + 1));
    }
    // An empty needle matches at the start, while "worlds" fails only after "world" has matched in
    // "hello world".
    for (const char *needle : {"", "o", "lo w", "world", "worlds", "memory", "abc"})
      EXPECT_EQ(kelvo_strstr(t, needle), std::strstr(t, needle)) << t << " / " << needle;
  }
}

// Every alignment of source and destination and lengths around the word size.
TEST(StringRoutines, CopiesAndFillsAtEveryAlignment) {
  for (size_t dst_off = 0; dst_off < 4; ++dst_off) {
    for (size_t src_off = 0; src_off < 4; ++src_off) {
      for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(5), size_t(8), size_t(31), size_t(64), size_t(67)}) {
        // Whole buffers are compared, so a write outside the requested range shows up as a changed
        // 0xEE. The furthest write ends at 3 + 67 = 70, within the 80 bytes.
        std::vector<unsigned char> src(80), ours(80, 0xEE), theirs(80, 0xEE);
        for (size_t i = 0; i < src.size(); ++i)
          src[i] = static_cast<unsigned char>(i * 7 + 1);
        EXPECT_EQ(kelvo_memcpy(&ours[dst_off], &src[src_off], n), &ours[dst_off]);
        std::memcpy(&theirs[dst_off], &src[src_off], n);
        EXPECT_EQ(ours, theirs) << dst_off << " " << src_off << " " << n;
        EXPECT_EQ(kelvo_memset(&ours[dst_off], 0x5A + int(n), n), &ours[dst_off]);
        std::memset(&theirs[dst_off], 0x5A + int(n), n);
        EXPECT_EQ(ours, theirs);
      }
    }
  }
}

// Overlapping moves both ways, at every distance up to past one word.
TEST(StringRoutines, OverlappingMovesMatchTheCLibrary) {
  for (size_t from = 0; from < 12; ++from) {
    for (size_t to = 0; to < 12; ++to) {
      for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(4), size_t(7), size_t(16), size_t(33)}) {
        std::vector<unsigned char> ours(64), theirs(64);
        // The bytes run from 100 to 163 without repeating, so a byte taken from the wrong place
        // cannot go unnoticed.
        for (size_t i = 0; i < ours.size(); ++i)
          ours[i] = theirs[i] = static_cast<unsigned char>(i + 100);
        // When the destination overlaps from above, a plain forward copy would read bytes it had
        // already overwritten: moving 4 bytes from 0 to 1 would repeat the first one.
        EXPECT_EQ(kelvo_memmove(&ours[to], &ours[from], n), &ours[to]);
        std::memmove(&theirs[to], &theirs[from], n);
        EXPECT_EQ(ours, theirs) << "from " << from << " to " << to << " n " << n;
      }
    }
  }
}

} // namespace
