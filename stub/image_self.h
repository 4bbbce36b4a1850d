// The image as the stub finds itself in memory, the start of a copy of it,
// and the way into the boot decompressor.
#ifndef KELVO_STUB_IMAGE_SELF_H
#define KELVO_STUB_IMAGE_SELF_H

#include "stub/uefi.h"

// The unpacker's heap lies directly above the stack top (boot/entry.S).
static const uint32_t unpack_heap_size = 0x10000;

// Run addresses of the image that is executing now.
struct image_span {
  uintptr_t base;       // its first byte, the boot header
  uintptr_t image_end;  // base + SizeOfImage: the end of what a UEFI loader allocates
  uintptr_t heap_end;   // the end of the unpacker's heap, beyond image_end
};

image_span current_image_span();

// The pages the decompressor's heap needs beyond the image's own: from the
// end of the firmware's whole pages for the image to the heap's end.
inline uint32_t span_page_up(uintptr_t address) {
  return static_cast<uint32_t>((address + EFI_PAGE_SIZE - 1) & ~static_cast<uintptr_t>(EFI_PAGE_SIZE - 1));
}
inline uint32_t heap_pages_start(const image_span &span) { return span_page_up(span.image_end); }
inline uint32_t heap_pages_end(const image_span &span) { return span_page_up(span.heap_end); }

// The boot flow from the processor-state step on, which a copy of the image
// runs when the unpacker's heap could not be kept where the image lies.
typedef EFI_STATUS (*boot_flow_entry)(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);
extern "C" EFI_STATUS uefi_boot_flow(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);

// Makes the instructions of [start, start + size) visible to instruction
// fetch, then calls entry(image_handle, system_table) there and returns its
// status.
extern "C" EFI_STATUS run_image_copy(uintptr_t entry, EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table,
                                     uintptr_t start, uint32_t size);

// The boot decompressor's second entry: r0 = output address, r1 = device
// tree, r2 = its total size. Never returns.
extern "C" [[noreturn]] void entry_from_uefi(uint32_t output_address, uint32_t tree, uint32_t tree_size);

#endif
