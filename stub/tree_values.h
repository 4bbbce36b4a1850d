// Property values of the kernel's device tree: big-endian cells, built byte
// by byte whatever the processor's order.
#ifndef KELVO_STUB_TREE_VALUES_H
#define KELVO_STUB_TREE_VALUES_H

#include <stdint.h>

struct tree_cell32 {
  uint8_t bytes[4];
};

struct tree_cell64 {
  uint8_t bytes[8];
};

inline tree_cell32 tree_value32(uint32_t value) {
  tree_cell32 cell;
  for (int i = 0; i < 4; ++i)
    cell.bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  return cell;
}

inline tree_cell64 tree_value64(uint64_t value) {
  tree_cell64 cell;
  for (int i = 0; i < 8; ++i)
    cell.bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return cell;
}

#endif
