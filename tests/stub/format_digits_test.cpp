// The division-free decimal digits against the host's own arithmetic.
#include "stub/format.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

TEST(FormatDigits, FourDigitsOfEveryValueBelowTenThousand) {
  for (uint32_t value = 0; value < 10000; ++value) {
    char text[5] = {0};
    write_four_digits(text + 4, value);
    char expected[5];
    std::snprintf(expected, sizeof expected, "%04u", value);
    ASSERT_EQ(std::string(text, 4), expected) << value;
  }
}

// The quotient by 10000 only changes at multiples of 10000 and the
// reciprocal product is monotonic, so checking both sides of every step
// covers every value below the bound, beyond the largest group sum of the
// decimal conversion.
TEST(FormatDigits, LowFourDigitsAndQuotientAreExactBelowTheirBound) {
  const uint32_t bound = 1128869999u;
  const uint32_t largest_group_sum = 88400u + 65535u * (6 + 9496 + 7671);
  ASSERT_EQ(largest_group_sum, 1125520955u);
  ASSERT_LT(largest_group_sum, bound);
  std::vector<uint32_t> values = {bound - 1, largest_group_sum};
  for (uint32_t step = 0; step <= bound / 10000; ++step)
    values.insert(values.end(), {step * 10000u, step * 10000u + 9999u});
  for (uint32_t value : values) {
    if (value >= bound)
      continue;
    char text[4];
    ASSERT_EQ(write_low_four_digits(text + 4, value), value / 10000) << value;
    char expected[5];
    std::snprintf(expected, sizeof expected, "%04u", value % 10000);
    ASSERT_EQ(std::string(text, 4), expected) << value;
  }
  // The bound itself is the first value whose quotient is off.
  char text[4];
  EXPECT_EQ(write_low_four_digits(text + 4, bound), bound / 10000 + 1);
}

TEST(FormatDigits, DecimalDigitsOf64BitValuesMatchTheHost) {
  std::vector<uint64_t> values = {1, 9, 10, 99, 100, 9999, 10000, 65535, 65536, 4294967295ull,
                                  4294967296ull, 281474976710655ull, 281474976710656ull, ~0ull};
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t power = 1ull << bit;
    values.insert(values.end(), {power, power - 1, power + 1, ~power});
  }
  uint64_t ten = 1;
  for (int digits = 0; digits < 20; ++digits, ten *= 10)
    values.insert(values.end(), {ten, ten - 1, ten + 1});
  std::mt19937_64 random(20260101);
  for (int i = 0; i < 200000; ++i)
    values.push_back(random() >> (random() % 64));
  for (uint64_t value : values) {
    if (value == 0)
      continue;
    char field[24];
    char *end = field + sizeof field;
    char *first = write_decimal_digits(end, value);
    char expected[24];
    std::snprintf(expected, sizeof expected, "%" PRIu64, value);
    ASSERT_EQ(std::string(first, end), expected);
  }
}

TEST(FormatDigits, ZeroHasNoDigits) {
  char field[24];
  char *end = field + sizeof field;
  EXPECT_EQ(write_decimal_digits(end, 0), end);
}
