// Where the kernel is inflated on the UEFI path.
#ifndef KELVO_STUB_KERNEL_WINDOW_H
#define KELVO_STUB_KERNEL_WINDOW_H

#include "stub/uefi.h"

// Reserves the kernel window: 32 MiB from kernel_base + 0x3000, kernel_base
// being 2 MiB-aligned inside or just below the first conventional region of
// 34 MiB; stores kernel_base + 0x8000 (the output address), the reservation's
// address and its size. On failure nothing is stored or held.
EFI_STATUS place_kernel_window(uint32_t *output_address_out, uint32_t *reserve_addr_out,
                               uint32_t *reserve_size_out);

#endif
