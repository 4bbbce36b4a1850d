// The window is found as a 34 MiB block, so that a 2 MiB-aligned base lies
// at most 2 MiB into it wherever it starts; only the 32 MiB from base +
// 0x3000 stay reserved. Its first 0x3000 bytes need not be held: the kernel
// starts at 0x8000 and its translation table, when the boot decompressor
// builds one, at 0x4000.
#include "stub/kernel_window.h"

#include "stub/firmware.h"
#include "stub/log.h"
#include "stub/memory.h"

static const uint32_t search_size = 0x2200000;
static const uint32_t base_alignment = 0x200000;
static const uint32_t reserve_offset = 0x3000;
static const uint32_t reserve_size = 0x2000000;
static const uint32_t kernel_offset = 0x8000;

EFI_STATUS place_kernel_window(uint32_t *output_address_out, uint32_t *reserve_addr_out,
                               uint32_t *reserve_size_out) {
  uint32_t block;
  const EFI_STATUS status = allocate_first_fit_above(search_size, EFI_PAGE_SIZE, &block, 0);
  if (EFI_ERROR(status)) {
    log_message("\0013ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  const uint32_t offset = block & (base_alignment - 1);
  uint32_t kernel_base = block - offset;
  if (offset > reserve_offset) {
    kernel_base += base_alignment;
    log_message("\0016Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", block, kernel_base);
  }
  const uint32_t reserve_addr = kernel_base + reserve_offset;

  // Give back what lies before and after the reservation; a page that
  // cannot be given back just stays allocated.
  EFI_BOOT_SERVICES *services = boot_services();
  if (reserve_addr > block)
    services->FreePages(block, (reserve_addr - block) >> EFI_PAGE_SHIFT);
  const uint32_t tail = reserve_addr + reserve_size;
  services->FreePages(tail, (block + search_size - tail) >> EFI_PAGE_SHIFT);

  const uint32_t output_address = kernel_base + kernel_offset;
  *output_address_out = output_address;
  *reserve_addr_out = reserve_addr;
  *reserve_size_out = reserve_size;
  log_message("\0017DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", output_address, reserve_addr);
  return EFI_SUCCESS;
}
