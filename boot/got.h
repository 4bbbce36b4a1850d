// The boot decompressor's GOT: ten words, each the address of one item that
// the unpacking driver, the heap and the XZ decoder use. The words hold link
// addresses in the file; fix_got_clear_bss adds the load delta once, so the
// code reaches its globals only through this table, after that fix-up.
#ifndef KELVO_BOOT_GOT_H
#define KELVO_BOOT_GOT_H

#include <stdint.h>

enum got_slot : unsigned {
  got_packed_kernel_end = 0,
  got_heap_cursor = 1,
  got_packed_kernel_start = 2,
  got_heap_live_count = 3,
  got_crc32_byte_table = 4,
  got_heap_limit = 5,
  got_halt_with_message = 6,
  got_output_address = 7,
  got_machine_number = 8,
  got_heap_base = 9,
  got_slot_count = 10,
};

// Defined in boot/got.S in the image; the host tests provide their own copy,
// filled with the addresses of host-side variables.
extern "C" uintptr_t GOT[got_slot_count];

// The item of a slot. GOT itself is reached relative to the program counter.
template <typename T>
inline T *got_item(got_slot slot) {
  return reinterpret_cast<T *>(GOT[slot]);
}

#endif
