// The ARM branch conversion turns the relative offsets of BL instructions
// (condition "always", opcode byte 0xEB in the top byte of a little-endian
// word) into absolute ones so that calls to one place look alike and pack
// better. Decoding turns them back. Only whole, 4-byte aligned words are
// converted; a tail of fewer than four bytes stays as it is.
#include "lib/xz/xz_internal.h"

void xz_arm_branch_decode(uint8_t *data, size_t size) {
  for (size_t i = 0; size - i >= 4; i += 4) {
    if (data[i + 3] != 0xEB)
      continue;
    const uint32_t absolute = (static_cast<uint32_t>(data[i + 2]) << 16) |
                              (static_cast<uint32_t>(data[i + 1]) << 8) | data[i];
    // The offset counts words from the instruction's address plus 8.
    const uint32_t relative = ((absolute << 2) - static_cast<uint32_t>(i + 8)) >> 2;
    data[i] = static_cast<uint8_t>(relative);
    data[i + 1] = static_cast<uint8_t>(relative >> 8);
    data[i + 2] = static_cast<uint8_t>(relative >> 16);
  }
}
