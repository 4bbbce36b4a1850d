// The boot decompressor's BSS (boot/bss.S). Code reaches these through the
// GOT (boot/got.h); the names are declared here for the places that fill the
// GOT on the host and for the checks that read the image's symbols.
#ifndef KELVO_BOOT_GLOBALS_H
#define KELVO_BOOT_GLOBALS_H

#include <stdint.h>

extern "C" {
extern uintptr_t heap_limit;
extern uintptr_t heap_base;
extern uintptr_t output_address;
extern uint32_t machine_number;
extern uint32_t crc32_byte_table[256];
extern int32_t heap_live_count;
extern uintptr_t heap_cursor;
extern const uint8_t packed_kernel_start[];
extern const uint8_t packed_kernel_end[];
}

#endif
