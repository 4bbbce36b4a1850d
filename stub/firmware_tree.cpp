/*
 * Finds the device tree in the firmware's configuration tables and returns it where it lies, or
 * null.
 */
#include "stub/boot_tree.h"

#include "lib/fdt/fdt.h"
#include "stub/config_table.h"
#include "stub/log.h"

VOID *tree_from_firmware_table(UINT32 *size_out) {
  // b1b621d5-f19c-41a5-830b-d9152c69aae0
  const EFI_GUID device_tree_guid = {0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
  VOID *tree = lookup_config_table(device_tree_guid);
  if (tree == nullptr)
    return nullptr;
  // Checked before fdt_totalsize reads that header; both null returns leave size_out unwritten.
  if (fdt_check_header(tree) != 0) {
    log_message("\0013ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size_out = fdt_totalsize(tree);
  return tree;
}
