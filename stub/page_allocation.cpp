/*
 * Gets and frees whole firmware pages for callers that keep 32-bit addresses. One way in gives the
 * firmware an upper bound and lets it pick the place; the other walks a fresh memory map in its
 * own order and claims the first free region with room for an aligned block above a minimum. Frees
 * derive their page count from the size, so they need the size used to allocate.
 */
#include "stub/firmware.h"
#include "stub/memory.h"

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *address_out, uint32_t max_address) {
  // The last byte of the last whole page ending at or below max_address;
  // 0xFFFFFFFF stays as it is.
  const uint32_t limit = ((max_address + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
  // Goes in as the highest address the block may touch and comes back as its start. A max_address
  // of 0x12345678 gives 0x12344FFF.
  EFI_PHYSICAL_ADDRESS address = limit;
  const EFI_STATUS status =
      boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_for_size(size), &address);
  if (!EFI_ERROR(status))
    *address_out = static_cast<uint32_t>(address);
  return status;
}

void release_page_span(uint32_t size, uint32_t address) {
  if (size == 0)
    return;
  boot_services()->FreePages(address, pages_for_size(size));
}

EFI_STATUS allocate_first_fit_above(uint32_t size, uint32_t alignment, uint32_t *address_out,
                                    uint32_t min_address) {
  EFI_MEMORY_DESCRIPTOR *map;
  UINTN map_size, descriptor_size, buffer_size;
  const memory_map_request request = {&map, &map_size, &descriptor_size, nullptr, nullptr, &buffer_size};
  EFI_STATUS status = fetch_memory_map(&request);
  if (EFI_ERROR(status))
    return status;

  // The rounding below works by mask, so the alignment must be a power of two; less than a page
  // would yield addresses AllocateAddress cannot grant.
  if (alignment < EFI_PAGE_SIZE)
    alignment = EFI_PAGE_SIZE;
  const uint32_t pages = pages_for_size(size);
  const uint64_t rounded_size = static_cast<uint64_t>(pages) << EFI_PAGE_SHIFT;
  // The caller stores a 32-bit address: a place must end at or below 4 GiB.
  const uint64_t address_space_end = 0x100000000ull;

  bool allocated = false;
  const UINTN count = map_size / descriptor_size;
  for (UINTN i = 0; i < count && !allocated; ++i) {
    const EFI_MEMORY_DESCRIPTOR *region = memory_descriptor_at(map, descriptor_size, i);
    if (region->Type != EfiConventionalMemory || region->NumberOfPages < pages)
      continue;
    uint64_t start = region->PhysicalStart > min_address ? region->PhysicalStart : min_address;
    // Rounds up: 0x1234000 with an alignment of 0x200000 becomes 0x1400000. Zero is aligned
    // already.
    if (start != 0)
      start = ((start - 1) | (alignment - 1)) + 1;
    const uint64_t region_end = region->PhysicalStart + (region->NumberOfPages << EFI_PAGE_SHIFT);
    if (start + rounded_size > region_end || start + rounded_size > address_space_end)
      continue;
    EFI_PHYSICAL_ADDRESS address = start;
    // The firmware grants exactly this address or fails; a failure only moves the search to the
    // next region.
    if (!EFI_ERROR(boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &address))) {
      *address_out = static_cast<uint32_t>(start);
      allocated = true;
    }
  }
  boot_services()->FreePool(map);
  return allocated ? EFI_SUCCESS : EFI_NOT_FOUND;
}
