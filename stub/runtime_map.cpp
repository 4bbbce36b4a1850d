// The runtime regions' virtual addresses: packed one after the other from
// runtime_virtual_base, each widened down to its 64 KiB unit and keeping its
// offset in it, a region of at least 2 MiB on a 2 MiB boundary placed on one,
// so that the kernel can map them with the same granules as physically.
#include "stub/globals.h"
#include "stub/leave_boot_services.h"

#include "lib/string_routines.h"

static const uint64_t unit_size = 0x10000;
static const uint64_t section_size = 0x200000;

static bool is_runtime(const EFI_MEMORY_DESCRIPTOR *descriptor) {
  return (descriptor->Attribute & EFI_MEMORY_RUNTIME) != 0;
}

// Whole descriptors only; a map without a descriptor size has none.
static UINTN descriptor_count(UINTN map_size, UINTN descriptor_size) {
  return descriptor_size == 0 ? 0 : map_size / descriptor_size;
}

static uint64_t round_up(uint64_t value, uint64_t alignment) {
  return ((value - 1) | (alignment - 1)) + 1;
}

uint64_t runtime_descriptor_bytes(EFI_MEMORY_DESCRIPTOR *map, UINTN map_size, UINTN descriptor_size) {
  if (virtual_map_disabled)
    return 0;
  uint64_t bytes = 0;
  const UINTN count = descriptor_count(map_size, descriptor_size);
  for (UINTN i = 0; i < count; ++i)
    if (is_runtime(memory_descriptor_at(map, descriptor_size, i)))
      bytes += descriptor_size;
  return bytes;
}

void build_runtime_virtual_map(EFI_MEMORY_DESCRIPTOR *map, UINTN map_size, UINTN descriptor_size,
                               EFI_MEMORY_DESCRIPTOR *runtime_descriptors, UINT32 *count) {
  *count = 0;
  UINT8 *slot = reinterpret_cast<UINT8 *>(runtime_descriptors);
  uint64_t base = runtime_virtual_base;
  const UINTN descriptors = descriptor_count(map_size, descriptor_size);
  for (UINTN i = 0; i < descriptors; ++i) {
    EFI_MEMORY_DESCRIPTOR *descriptor = memory_descriptor_at(map, descriptor_size, i);
    if (!is_runtime(descriptor))
      continue;
    descriptor->VirtualStart = descriptor->PhysicalStart;
    if (virtual_map_disabled)
      continue;
    if (!identity_runtime_map) {
      const uint64_t start = descriptor->PhysicalStart;
      const uint64_t unit_start = start & ~(unit_size - 1);
      const uint64_t size = start + (descriptor->NumberOfPages << EFI_PAGE_SHIFT) - unit_start;
      const bool section = (start & (section_size - 1)) == 0 && size >= section_size;
      base = round_up(base, section ? section_size : unit_size);
      descriptor->VirtualStart = base + (start - unit_start);
      base += size;
    }
    memcpy(slot, descriptor, descriptor_size);
    slot += descriptor_size;
    ++*count;
  }
}

void set_runtime_virtual_map(EFI_MEMORY_DESCRIPTOR *final_map, UINTN map_size, UINTN descriptor_size,
                             UINT32 descriptor_version, EFI_MEMORY_DESCRIPTOR *runtime_descriptors,
                             UINT32 count) {
  const EFI_STATUS status = system_table_ptr->RuntimeServices->SetVirtualAddressMap(
      count * descriptor_size, descriptor_size, descriptor_version, runtime_descriptors);
  if (!EFI_ERROR(status))
    return;
  const UINTN descriptors = descriptor_count(map_size, descriptor_size);
  for (UINTN i = 0; i < descriptors; ++i) {
    EFI_MEMORY_DESCRIPTOR *descriptor = memory_descriptor_at(final_map, descriptor_size, i);
    if (is_runtime(descriptor))
      descriptor->VirtualStart = 0;
  }
}
