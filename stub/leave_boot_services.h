// The exit from boot services and the runtime regions' virtual addresses,
// the last steps of the kernel tree's hand-over (stub/boot_tree.h).
#ifndef KELVO_STUB_LEAVE_BOOT_SERVICES_H
#define KELVO_STUB_LEAVE_BOOT_SERVICES_H

#include "stub/memory.h"
#include "stub/uefi.h"

// Runs after each read of the final memory map and before each
// ExitBootServices call; it may only rewrite bytes of buffers that exist
// before the read (nothing allocates, frees or prints in between).
typedef EFI_STATUS (*final_map_callback)(const memory_map_request *request, VOID *context);

// What on_final_memory_map works on.
struct exit_callback_context {
  // Receives copies of the final map's runtime descriptors, one slot of the
  // map's descriptor size each, from its start.
  EFI_MEMORY_DESCRIPTOR *runtime_descriptors;
  UINT32 *runtime_descriptor_count; // descriptors held in runtime_descriptors
  VOID *kernel_tree;
  // The bytes runtime_descriptors holds: the copies never go past them.
  UINTN runtime_descriptor_capacity;
};

// Stops PCI bus mastering when asked to, reads the final memory map through
// request (all six fields set), runs callback and calls ExitBootServices;
// after a stale map key once more, re-reading the map into the same buffer.
// Statuses are passed on unchanged. The final map's buffer is freed only
// when the first callback fails; from the first ExitBootServices call on,
// nothing is freed.
EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, const memory_map_request *request, VOID *context,
                               final_map_callback callback);

// The callback for leave_boot_services, context an exit_callback_context:
// gives the runtime regions their virtual addresses and copies them, and
// writes the map's whereabouts over the tree's placeholders in place.
// Nothing is changed and EFI_BUFFER_TOO_SMALL returned when the copies would
// not fit in the context's capacity, EFI_UNSUPPORTED for a descriptor size
// of 0; EFI_LOAD_ERROR when the tree cannot be written.
EFI_STATUS on_final_memory_map(const memory_map_request *request, VOID *context);

// Sets VirtualStart of every runtime descriptor of the map and copies them
// to runtime_descriptors, counting them in *count; with the virtual map
// disabled each keeps its physical address and none is copied. The caller
// makes sure the copies fit (runtime_descriptor_bytes).
void build_runtime_virtual_map(EFI_MEMORY_DESCRIPTOR *map, UINTN map_size, UINTN descriptor_size,
                               EFI_MEMORY_DESCRIPTOR *runtime_descriptors, UINT32 *count);

// The bytes build_runtime_virtual_map copies from this map.
uint64_t runtime_descriptor_bytes(EFI_MEMORY_DESCRIPTOR *map, UINTN map_size, UINTN descriptor_size);

// Hands the copied runtime descriptors to SetVirtualAddressMap, after
// ExitBootServices. When the firmware refuses them, the final map's runtime
// descriptors get VirtualStart 0, as no virtual address holds.
void set_runtime_virtual_map(EFI_MEMORY_DESCRIPTOR *final_map, UINTN map_size, UINTN descriptor_size,
                             UINT32 descriptor_version, EFI_MEMORY_DESCRIPTOR *runtime_descriptors,
                             UINT32 count);

#endif
