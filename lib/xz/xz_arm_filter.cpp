// The ARM branch conversion turns the relative offsets of BL instructions
// (condition "always", opcode byte 0xEB in the top byte of a little-endian
// word) into absolute ones so that calls to one place look alike and pack
// better. Decoding turns them back. Only whole, 4-byte aligned words are
// converted; a tail of fewer than four bytes stays as it is.
#include "lib/xz/xz_internal.h"

void xz_arm_branch_decode(uint8_t *data, size_t size) {
  // Most words are no BL: the test of the top byte is the whole loop for
  // them, so the walk goes from top byte to top byte.
  const uint8_t *const end = data + (size & ~static_cast<size_t>(3));
  for (uint8_t *top = data + 3; top < end; top += 4) {
    if (__builtin_expect(*top != 0xEB, 1))
      continue;
    uint8_t *const p = top - 3;
    const uint32_t absolute = (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[1]) << 8) | p[0];
    // The offset counts words from the instruction's address plus 8.
    const uint32_t relative = ((absolute << 2) - static_cast<uint32_t>(p - data + 8)) >> 2;
    p[0] = static_cast<uint8_t>(relative);
    p[1] = static_cast<uint8_t>(relative >> 8);
    p[2] = static_cast<uint8_t>(relative >> 16);
  }
}
