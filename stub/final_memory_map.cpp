// Runs between the final map's read and ExitBootServices: nothing here may
// allocate, free or print, or the map key would go stale again. Only bytes of
// buffers that already exist are rewritten.
#include "lib/fdt/fdt.h"
#include "stub/leave_boot_services.h"
#include "stub/tree_values.h"

EFI_STATUS on_final_memory_map(const memory_map_request *request, VOID *context) {
  exit_callback_context *exit = static_cast<exit_callback_context *>(context);
  EFI_MEMORY_DESCRIPTOR *map = *request->memory_map;
  const UINTN map_size = *request->memory_map_size;
  const UINTN descriptor_size = *request->descriptor_size;
  // A map re-read after a stale key has not been through fetch_memory_map's
  // test: without a descriptor size it can be neither walked nor described.
  if (descriptor_size == 0)
    return EFI_UNSUPPORTED;
  // The runtime-descriptor buffer was sized for an earlier map; a final map
  // with more runtime regions than it holds cannot be handed on.
  if (runtime_descriptor_bytes(map, map_size, descriptor_size) > exit->runtime_descriptor_capacity)
    return EFI_BUFFER_TOO_SMALL;

  build_runtime_virtual_map(map, map_size, descriptor_size, exit->runtime_descriptors,
                            exit->runtime_descriptor_count);

  VOID *tree = exit->kernel_tree;
  const int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0)
    return EFI_LOAD_ERROR;
  const tree_cell64 start = tree_value64(reinterpret_cast<uintptr_t>(map));
  const tree_cell32 size = tree_value32(map_size);
  const tree_cell32 step = tree_value32(descriptor_size);
  const tree_cell32 version = tree_value32(*request->descriptor_version);
  if (fdt_setprop_inplace(tree, chosen, "kelvo,uefi-mmap-start", start.bytes, 8) < 0 ||
      fdt_setprop_inplace(tree, chosen, "kelvo,uefi-mmap-size", size.bytes, 4) < 0 ||
      fdt_setprop_inplace(tree, chosen, "kelvo,uefi-mmap-desc-size", step.bytes, 4) < 0 ||
      fdt_setprop_inplace(tree, chosen, "kelvo,uefi-mmap-desc-ver", version.bytes, 4) < 0)
    return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}
