// CRC-32 over the caller's 256-entry table (1 KiB), so the decoder carries
// no table of its own. A table step waits for the one before it, so long
// buffers are cut into four lanes run side by side, and the lanes' CRCs are
// joined at the end: the CRC register is linear, so running on over n more
// bytes from a register R gives (R times x^(8n)) xor the CRC of those bytes
// from zero, computed modulo the polynomial. The lanes read aligned words,
// one load and one exclusive-or for four table steps, and four registers
// leave the 32-bit ARM build enough others not to spill.
#include "lib/xz/xz_internal.h"

namespace {

constexpr uint32_t crc32_polynomial = 0xEDB88320u; // reflected: bit 31 is x^0
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are taken apart low byte first");

constexpr size_t lane_count = 4;
// Below this the joining costs more than the lanes save.
constexpr size_t lanes_min_size = 1024;

// a times b modulo the polynomial, in the register's reflected bit order.
uint32_t multiply_mod_polynomial(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = 0x80000000u; bit != 0; bit >>= 1) {
    if ((a & bit) != 0)
      product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ crc32_polynomial : b >> 1;
  }
  return product;
}

// x^(8 n) modulo the polynomial: what running over n zero bytes multiplies
// the register by.
uint32_t zero_bytes_factor(size_t n) {
  uint32_t factor = 0x80000000u; // 1
  uint32_t power = 0x00800000u;  // x^8
  for (; n != 0; n >>= 1) {
    if ((n & 1) != 0)
      factor = multiply_mod_polynomial(factor, power);
    power = multiply_mod_polynomial(power, power);
  }
  return factor;
}

XZ_ALWAYS_INLINE uint32_t crc_step(const uint32_t *table, uint32_t reg, uint8_t byte) {
  return table[(reg ^ byte) & 0xFF] ^ (reg >> 8);
}

// Four bytes at once: the word's low byte is the first of them.
XZ_ALWAYS_INLINE uint32_t crc_word(const uint32_t *table, uint32_t reg, const uint32_t *word) {
  uint32_t value;
  __builtin_memcpy(&value, word, 4); // aligned: one load
  reg ^= value;
  reg = table[reg & 0xFF] ^ (reg >> 8);
  reg = table[reg & 0xFF] ^ (reg >> 8);
  reg = table[reg & 0xFF] ^ (reg >> 8);
  return table[reg & 0xFF] ^ (reg >> 8);
}

} // namespace

uint32_t xz_crc32(const uint32_t *table, const uint8_t *data, size_t size, uint32_t crc) {
  uint32_t reg = ~crc;
  if (size >= lanes_min_size) {
    for (; (reinterpret_cast<uintptr_t>(data) & 3) != 0; ++data, --size)
      reg = crc_step(table, reg, *data);
    const size_t lane_words = size / lane_count / 4;
    const uint32_t *const p = static_cast<const uint32_t *>(__builtin_assume_aligned(data, 4));
    uint32_t reg1 = 0, reg2 = 0, reg3 = 0;
    for (size_t i = 0; i < lane_words; ++i) {
      reg = crc_word(table, reg, p + i);
      reg1 = crc_word(table, reg1, p + lane_words + i);
      reg2 = crc_word(table, reg2, p + 2 * lane_words + i);
      reg3 = crc_word(table, reg3, p + 3 * lane_words + i);
    }
    // Each lane's register, run on over the lanes after it, and theirs added.
    const uint32_t factor = zero_bytes_factor(lane_words * 4);
    reg = multiply_mod_polynomial(reg, factor) ^ reg1;
    reg = multiply_mod_polynomial(reg, factor) ^ reg2;
    reg = multiply_mod_polynomial(reg, factor) ^ reg3;
    data += lane_words * 4 * lane_count;
    size -= lane_words * 4 * lane_count;
  }
  for (size_t i = 0; i < size; ++i)
    reg = crc_step(table, reg, data[i]);
  return ~reg;
}
