// Little-endian fields of firmware structures, read and written a byte at a
// time: such a field may lie at any address, and the image makes no
// unaligned accesses.
#ifndef KELVO_STUB_BYTE_ORDER_H
#define KELVO_STUB_BYTE_ORDER_H

#include <stdint.h>

inline uint16_t read_le16(const uint8_t *bytes) { return (uint16_t)(bytes[0] | bytes[1] << 8); }

inline uint32_t read_le32(const uint8_t *bytes) {
  return bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
}

inline void write_le32(uint8_t *bytes, uint32_t value) {
  bytes[0] = (uint8_t)value;
  bytes[1] = (uint8_t)(value >> 8);
  bytes[2] = (uint8_t)(value >> 16);
  bytes[3] = (uint8_t)(value >> 24);
}

#endif
