// Decimal digits without any division: the stub runs on cores without a
// divide instruction and links no 64-bit division routine. A 64-bit value is
// split into 16-bit chunks whose weights 2^16, 2^32 and 2^48 are spelt out in
// base 10000, so every group sum fits 32 bits and every quotient by 10000 or
// by 10 is a multiplication by a reciprocal and a shift.
#include "stub/format.h"

void write_four_digits(char *end, uint32_t value) {
  for (int place = 1; place <= 4; ++place) {
    // (x * 3277) >> 15 is x / 10 for every x below 16389.
    const uint32_t tenth = (value * 3277u) >> 15;
    end[-place] = static_cast<char>(value + '0' - 10u * tenth);
    value = tenth;
  }
}

uint32_t write_low_four_digits(char *end, uint32_t value) {
  // The high part of value * ceil(2^43 / 10000) is value / 10000, exactly
  // for every value up to 1,128,869,999.
  const uint32_t quotient =
      static_cast<uint32_t>((static_cast<uint64_t>(value) * 879609303u) >> 43);
  write_four_digits(end, value - quotient * 10000u);
  return quotient;
}

char *write_decimal_digits(char *end, uint64_t value) {
  const uint32_t a0 = static_cast<uint32_t>(value) & 0xFFFFu;
  const uint32_t a1 = static_cast<uint32_t>(value >> 16) & 0xFFFFu;
  const uint32_t a2 = static_cast<uint32_t>(value >> 32) & 0xFFFFu;
  const uint32_t a3 = static_cast<uint32_t>(value >> 48);
  // 2^16 = 6'5536, 2^32 = 42'9496'7296, 2^48 = 281'4749'7671'0656 in base 10000.
  uint32_t carry = write_low_four_digits(end, a0 + 5536u * a1 + 7296u * a2 + 656u * a3);
  carry = write_low_four_digits(end - 4, carry + 6u * a1 + 9496u * a2 + 7671u * a3);
  carry = write_low_four_digits(end - 8, carry + 42u * a2 + 4749u * a3);
  carry = write_low_four_digits(end - 12, carry + 281u * a3);
  write_four_digits(end - 16, carry);
  char *first = end - 20;
  while (first < end && *first == '0')
    ++first;
  return first;
}
