// CRC-32 over the boot's 256-entry table (1 KiB, filled at run time), so the
// decoder carries no table of its own. A table step waits for the one before
// it, so long buffers are cut into eight lanes run side by side, and the
// lanes' CRCs are joined at the end: the CRC register is linear, so running
// on over n more bytes from a register R gives (R times x^(8n)) xor the CRC
// of those bytes from zero, computed modulo the polynomial.
#include "lib/xz/xz_internal.h"

namespace {

constexpr uint32_t crc32_polynomial = 0xEDB88320u; // reflected: bit 31 is x^0
constexpr size_t lane_count = 8;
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

} // namespace

uint32_t xz_crc32(const uint32_t *table, const uint8_t *data, size_t size, uint32_t crc) {
  uint32_t reg = ~crc;
  if (size >= lanes_min_size) {
    const size_t lane = size / lane_count;
    const uint8_t *const p = data;
    uint32_t reg1 = 0, reg2 = 0, reg3 = 0, reg4 = 0, reg5 = 0, reg6 = 0, reg7 = 0;
    for (size_t i = 0; i < lane; ++i) {
      reg = crc_step(table, reg, p[i]);
      reg1 = crc_step(table, reg1, p[lane + i]);
      reg2 = crc_step(table, reg2, p[2 * lane + i]);
      reg3 = crc_step(table, reg3, p[3 * lane + i]);
      reg4 = crc_step(table, reg4, p[4 * lane + i]);
      reg5 = crc_step(table, reg5, p[5 * lane + i]);
      reg6 = crc_step(table, reg6, p[6 * lane + i]);
      reg7 = crc_step(table, reg7, p[7 * lane + i]);
    }
    // Each lane's register, run on over the lanes after it, and theirs added.
    const uint32_t factor = zero_bytes_factor(lane);
    const uint32_t later[lane_count - 1] = {reg1, reg2, reg3, reg4, reg5, reg6, reg7};
    for (size_t k = 0; k < lane_count - 1; ++k)
      reg = multiply_mod_polynomial(reg, factor) ^ later[k];
    data += lane * lane_count;
    size -= lane * lane_count;
  }
  for (size_t i = 0; i < size; ++i)
    reg = crc_step(table, reg, data[i]);
  return ~reg;
}
