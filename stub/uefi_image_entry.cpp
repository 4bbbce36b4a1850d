// The PE entry point: the firmware calls it with the image handle and the
// system table.
#include "stub/firmware.h"
#include "stub/globals.h"
#include "stub/image_self.h"
#include "stub/memory.h"
#include "stub/unpack_room.h"

extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
  system_table_ptr = system_table;
  if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
    return EFI_INVALID_PARAMETER;

  // Before anything else allocates: the decompressor's heap reaches beyond
  // what the firmware allocated for the image.
  unpack_room room;
  EFI_STATUS status = keep_unpack_room(&room);
  if (status != EFI_SUCCESS)
    return status;
  if (!room.run_from_copy) {
    status = uefi_boot_flow(image_handle, system_table);
  } else {
    const image_span span = current_image_span();
    const uintptr_t flow_in_copy = room.address + (reinterpret_cast<uintptr_t>(&uefi_boot_flow) - span.base);
    status = run_image_copy(flow_in_copy, image_handle, system_table, room.address, room.size);
  }
  // Only a failed boot comes back here.
  release_page_span(room.size, room.address);
  return status;
}
