// The kernel's device tree: a 2 MiB block holding the old tree (or an empty
// one) without memory reservations, with the hand-over facts in "/chosen".
// The memory map's four properties are written as placeholders of their
// final sizes and packed, so that the final map's values later go over them
// in place, between the map's read and ExitBootServices, when nothing may
// allocate.
#include "stub/boot_tree.h"

#include "lib/fdt/fdt.h"
#include "lib/string_routines.h"
#include "stub/firmware.h"
#include "stub/leave_boot_services.h"
#include "stub/log.h"
#include "stub/tree_values.h"

static const uint32_t tree_block_size = 0x200000;

// The old tree copied into the block, or an empty tree made there.
static bool open_kernel_tree(VOID *tree, const VOID *old_tree, UINT32 old_tree_size) {
  if (old_tree != nullptr) {
    if (fdt_check_header(old_tree) != 0) {
      log_message("\0013ERROR: Device Tree header not valid!\n");
      return false;
    }
    if (old_tree_size != 0 && old_tree_size < fdt_totalsize(old_tree)) {
      log_message("\0013ERROR: Truncated device tree! foo!\n");
      return false;
    }
    return fdt_open_into(old_tree, tree, tree_block_size) >= 0;
  }
  if (fdt_create_empty_tree(tree, tree_block_size) < 0)
    return false;
  const tree_cell32 two = tree_value32(2);
  const int root = fdt_path_offset(tree, "/");
  fdt_setprop(tree, root, "#address-cells", two.bytes, 4);
  fdt_setprop(tree, root, "#size-cells", two.bytes, 4);
  return true;
}

static bool fill_kernel_tree(VOID *tree, UINT64 initrd_start, UINT64 initrd_size, const char *command_line,
                             const VOID *old_tree, UINT32 old_tree_size) {
  if (!open_kernel_tree(tree, old_tree, old_tree_size))
    return false;
  for (int i = fdt_num_mem_rsv(tree) - 1; i >= 0; --i)
    fdt_del_mem_rsv(tree, i);

  int chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (chosen < 0)
    chosen = fdt_add_subnode(tree, 0, "chosen");
  if (chosen < 0)
    return false;
  if (command_line != nullptr && command_line[0] != 0 &&
      fdt_setprop(tree, chosen, "bootargs", command_line, static_cast<int>(strlen(command_line) + 1)) < 0)
    return false;
  if (initrd_size != 0) {
    const tree_cell64 start = tree_value64(initrd_start);
    const tree_cell64 end = tree_value64(initrd_start + initrd_size);
    if (fdt_setprop(tree, chosen, "kelvo,initrd-start", start.bytes, 8) < 0 ||
        fdt_setprop(tree, chosen, "kelvo,initrd-end", end.bytes, 8) < 0)
      return false;
  }

  // The writes above may have moved the node; a failed lookup shows as a
  // failed write.
  chosen = fdt_subnode_offset(tree, 0, "chosen");
  const tree_cell64 system_table = tree_value64(reinterpret_cast<uintptr_t>(system_table_ptr));
  uint8_t placeholder[8];
  memset(placeholder, 0xFF, sizeof placeholder);
  if (fdt_setprop(tree, chosen, "kelvo,uefi-system-table", system_table.bytes, 8) < 0 ||
      fdt_setprop(tree, chosen, "kelvo,uefi-mmap-start", placeholder, 8) < 0 ||
      fdt_setprop(tree, chosen, "kelvo,uefi-mmap-size", placeholder, 4) < 0 ||
      fdt_setprop(tree, chosen, "kelvo,uefi-mmap-desc-size", placeholder, 4) < 0 ||
      fdt_setprop(tree, chosen, "kelvo,uefi-mmap-desc-ver", placeholder, 4) < 0)
    return false;
  fdt_pack(tree);
  return true;
}

EFI_STATUS build_boot_tree_and_leave_firmware(EFI_HANDLE image_handle, UINT32 *tree_out, UINT64 initrd_start,
                                              UINT64 initrd_size, const char *command_line, VOID *old_tree,
                                              UINT32 old_tree_size) {
  // The first read only sizes the runtime-descriptor buffer: a whole map
  // with slots to spare, which the final map's runtime descriptors are
  // later copied over.
  EFI_MEMORY_DESCRIPTOR *runtime_descriptors;
  EFI_MEMORY_DESCRIPTOR *final_map;
  UINTN map_size, descriptor_size, map_key, buffer_size;
  UINT32 descriptor_version;
  memory_map_request request = {&runtime_descriptors, &map_size, &descriptor_size,
                                &descriptor_version, &map_key, &buffer_size};
  EFI_STATUS status = fetch_memory_map(&request);
  if (EFI_ERROR(status)) {
    log_message("\0013ERROR: Unable to retrieve UEFI memory map.\n");
    return status;
  }
  const UINTN runtime_capacity = buffer_size;
  log_message("\0016Exiting boot services...\n");
  request.memory_map = &final_map;

  EFI_BOOT_SERVICES *services = boot_services();
  status = allocate_pages_below(tree_block_size, tree_out, 0xFFFFFFFF);
  if (EFI_ERROR(status)) {
    log_message("\0013ERROR: Unable to allocate memory for new device tree.\n");
    services->FreePool(runtime_descriptors);
    return EFI_LOAD_ERROR;
  }
  VOID *tree = reinterpret_cast<VOID *>(static_cast<uintptr_t>(*tree_out));
  if (!fill_kernel_tree(tree, initrd_start, initrd_size, command_line, old_tree, old_tree_size)) {
    log_message("\0013ERROR: Unable to construct new device tree.\n");
    release_page_span(tree_block_size, *tree_out);
    services->FreePool(runtime_descriptors);
    return EFI_LOAD_ERROR;
  }

  UINT32 runtime_count = 0;
  exit_callback_context context = {runtime_descriptors, &runtime_count, tree, runtime_capacity};
  status = leave_boot_services(image_handle, &request, &context, on_final_memory_map);
  if (EFI_ERROR(status)) {
    log_message("\0013ERROR: Exit boot services failed.\n");
    release_page_span(tree_block_size, *tree_out);
    services->FreePool(runtime_descriptors);
    return EFI_LOAD_ERROR;
  }

  // Boot services are gone: nothing is printed from here on.
  if (!virtual_map_disabled)
    set_runtime_virtual_map(final_map, map_size, descriptor_size, descriptor_version, runtime_descriptors,
                            runtime_count);
  return EFI_SUCCESS;
}
