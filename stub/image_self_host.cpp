// Host stand-ins for the image's view of itself, its copy and its hand-over
// to the boot decompressor.
#include "stub/host_support.h"
#include "stub/image_self.h"

#include <stdio.h>
#include <stdlib.h>

image_span host_image_span;
host_image_copy_record host_image_copy;
void (*host_entry_from_uefi)(uint32_t, uint32_t, uint32_t);

image_span current_image_span() { return host_image_span; }

extern "C" EFI_STATUS run_image_copy(uintptr_t entry, EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table,
                                     uintptr_t start, uint32_t size) {
  // The copy is never entered: the call is only counted and its arguments kept, each call
  // overwriting the last one's.
  host_image_copy.calls++;
  host_image_copy.entry = entry;
  host_image_copy.image_handle = image_handle;
  host_image_copy.system_table = system_table;
  host_image_copy.start = start;
  host_image_copy.size = size;
  return host_image_copy.status;
}

extern "C" void entry_from_uefi(uint32_t output_address, uint32_t tree, uint32_t tree_size) {
  // Without a hook, or when the hook returns, control reaches abort, since callers are promised
  // that this function does not come back.
  if (host_entry_from_uefi != nullptr)
    host_entry_from_uefi(output_address, tree, tree_size);
  fprintf(stderr, "entry_from_uefi(0x%x, 0x%x, %u) returned\n", output_address, tree, tree_size);
  abort();
}

void host_image_self_reset() {
  // The pretend image ends at 0x4065F800 and its heap at 0x4066F618. Rounded up to pages these
  // give 0x40660000 and 0x40670000, so the heap needs 16 pages beyond the image's own.
  host_image_span = image_span{0x40100000, 0x40100000 + 0x55F800, 0x40100000 + 0x56F618};
  host_image_copy = host_image_copy_record{};
  host_entry_from_uefi = nullptr;
}
