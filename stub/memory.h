// The stub's memory-map and page routines: pages of 4 KiB, all of type
// EfiLoaderData. They print nothing and report every failure as a status.
#ifndef KELVO_STUB_MEMORY_H
#define KELVO_STUB_MEMORY_H

#include "stub/uefi.h"

// The caller's variables through which a memory map is fetched; the record
// owns nothing. descriptor_version and map_key may be null.
struct memory_map_request {
  EFI_MEMORY_DESCRIPTOR **memory_map; // receives the map buffer
  UINTN *memory_map_size;             // the map's size in bytes
  UINTN *descriptor_size;             // as the firmware reports it
  UINT32 *descriptor_version;
  UINTN *map_key;
  UINTN *buffer_size;                 // the pool buffer's size in bytes
};

// Reads the memory map into a new pool buffer with room for at least eight
// more descriptors than the map holds; the caller frees it with FreePool.
// On failure nothing stays allocated.
EFI_STATUS fetch_memory_map(const memory_map_request *request);

// Whole pages for size bytes, without wrapping at the top of the 32-bit range.
inline uint32_t pages_for_size(uint32_t size) {
  return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) != 0 ? 1 : 0);
}

// Pages for size bytes lying wholly at or below max_address, anywhere there.
EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *address_out, uint32_t max_address);

// Gives back the pages of size bytes at address; size 0 gives back nothing.
void release_page_span(uint32_t size, uint32_t address);

// Pages for size bytes at the lowest multiple of alignment (at least 4096)
// at or above min_address inside the first conventional-memory region, in
// map order, where they fit and the firmware grants them. EFI_NOT_FOUND
// when no region gives such a place.
EFI_STATUS allocate_first_fit_above(uint32_t size, uint32_t alignment, uint32_t *address_out,
                                    uint32_t min_address);

// Descriptor i of a map whose descriptors are descriptor_size bytes apart.
inline EFI_MEMORY_DESCRIPTOR *memory_descriptor_at(EFI_MEMORY_DESCRIPTOR *map, UINTN descriptor_size,
                                                   UINTN index) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(map) +
                                                   index * descriptor_size);
}

#endif
