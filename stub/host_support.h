// Host-only: puts the stub's global state back to its load values, as a
// fresh image would have it (stub/globals_host.cpp).
#ifndef KELVO_STUB_HOST_SUPPORT_H
#define KELVO_STUB_HOST_SUPPORT_H

void host_stub_reset_globals();

// Host stand-ins of what only the image itself can do (stub/image_self_host.cpp).
#include "stub/image_self.h"

// What current_image_span() answers; tests place a pretend image in the fake
// firmware's memory.
extern image_span host_image_span;

// run_image_copy: the arguments of the last call, and the status it returns.
struct host_image_copy_record {
  uint32_t calls;
  uintptr_t entry;
  EFI_HANDLE image_handle;
  EFI_SYSTEM_TABLE *system_table;
  uintptr_t start;
  uint32_t size;
  EFI_STATUS status; // returned
};
extern host_image_copy_record host_image_copy;

// entry_from_uefi calls this, which must not return (a test longjmps out).
extern void (*host_entry_from_uefi)(uint32_t output_address, uint32_t tree, uint32_t tree_size);

void host_image_self_reset();

#endif
