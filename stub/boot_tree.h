// The device tree handed to the kernel, the exit from boot services and the
// runtime services' virtual map.
#ifndef KELVO_STUB_BOOT_TREE_H
#define KELVO_STUB_BOOT_TREE_H

#include "stub/memory.h"
#include "stub/uefi.h"

// The firmware's device-tree table, used in place, with its total size in
// *size_out; null when there is none or its header is invalid.
VOID *tree_from_firmware_table(UINT32 *size_out);

// Builds the kernel's 2 MiB tree from old_tree (or an empty tree), fills
// "/chosen", leaves boot services and sets the runtime virtual map. *tree_out
// receives the tree block's address as soon as it is allocated; on failure
// the block is already given back. Success means boot services are gone.
EFI_STATUS build_boot_tree_and_leave_firmware(EFI_HANDLE image_handle, UINT32 *tree_out, UINT64 initrd_start,
                                              UINT64 initrd_size, const char *command_line, VOID *old_tree,
                                              UINT32 old_tree_size);

#endif
