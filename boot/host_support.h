// Host-only: sets up the boot's globals and GOT over a heap of the caller's,
// as the image's link and the BSS clearing would (boot/globals_host.cpp).
#ifndef KELVO_BOOT_HOST_SUPPORT_H
#define KELVO_BOOT_HOST_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

// Zeroes the BSS stand-ins, points heap_base/heap_limit at [heap, heap +
// heap_size) and fills the GOT. packed_start/packed_end may be null.
void host_boot_reset(uint8_t *heap, size_t heap_size, const uint8_t *packed_start = nullptr,
                     const uint8_t *packed_end = nullptr);

#endif
