// Host stand-ins for what the image's link gives the boot code: the BSS
// globals and a GOT that points at them, so that the heap, the unpacking
// driver and the XZ decoder run unchanged in tools and tests.
#include "boot/boot_globals.h"
#include "boot/got.h"
#include "boot/host_support.h"

extern "C" {
uintptr_t heap_limit;
uintptr_t heap_base;
uintptr_t output_address;
uint32_t machine_number;
uint32_t crc32_byte_table[256];
int32_t heap_live_count;
uintptr_t heap_cursor;
uintptr_t GOT[got_slot_count];
}

static void host_halt(const char *) {}

void host_boot_reset(uint8_t *heap, size_t heap_size, const uint8_t *packed_start,
                     const uint8_t *packed_end) {
  heap_limit = reinterpret_cast<uintptr_t>(heap) + heap_size;
  heap_base = reinterpret_cast<uintptr_t>(heap);
  output_address = 0;
  machine_number = 0;
  for (uint32_t &entry : crc32_byte_table)
    entry = 0;
  heap_live_count = 0;
  heap_cursor = 0;
  GOT[got_packed_kernel_end] = reinterpret_cast<uintptr_t>(packed_end);
  GOT[got_heap_cursor] = reinterpret_cast<uintptr_t>(&heap_cursor);
  GOT[got_packed_kernel_start] = reinterpret_cast<uintptr_t>(packed_start);
  GOT[got_heap_live_count] = reinterpret_cast<uintptr_t>(&heap_live_count);
  GOT[got_crc32_byte_table] = reinterpret_cast<uintptr_t>(crc32_byte_table);
  GOT[got_heap_limit] = reinterpret_cast<uintptr_t>(&heap_limit);
  GOT[got_halt_with_message] = reinterpret_cast<uintptr_t>(&host_halt);
  GOT[got_output_address] = reinterpret_cast<uintptr_t>(&output_address);
  GOT[got_machine_number] = reinterpret_cast<uintptr_t>(&machine_number);
  GOT[got_heap_base] = reinterpret_cast<uintptr_t>(&heap_base);
}
