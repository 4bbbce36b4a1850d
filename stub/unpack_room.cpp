#include "stub/unpack_room.h"

#include "lib/string_routines.h"
#include "stub/firmware.h"
#include "stub/image_self.h"
#include "stub/log.h"

EFI_STATUS keep_unpack_room(unpack_room *room) {
  const image_span span = current_image_span();
  // The firmware gave the image whole pages up to image_end.
  const uint32_t above_image = heap_pages_start(span);
  const uint32_t heap_end = heap_pages_end(span);
  room->address = 0;
  room->size = 0;
  room->run_from_copy = false;
  if (heap_end <= above_image)
    return EFI_SUCCESS;

  EFI_PHYSICAL_ADDRESS place = above_image;
  if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, (heap_end - above_image) >> EFI_PAGE_SHIFT,
                                     &place) == EFI_SUCCESS) {
    room->address = above_image;
    room->size = heap_end - above_image;
    return EFI_SUCCESS;
  }

  // Those pages are the firmware's: the image is position independent, so
  // a copy in pages of its own, heap included, serves as well. Pages are
  // 4 KiB aligned, more than the HYP vectors' 32 bytes; they hold code, so
  // they are loader code, which no firmware maps non-executable.
  const uint32_t copy_size = heap_end - static_cast<uint32_t>(span.base);
  EFI_PHYSICAL_ADDRESS copy = 0xFFFFFFFF;
  const EFI_STATUS status =
      boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderCode, copy_size >> EFI_PAGE_SHIFT, &copy);
  if (status != EFI_SUCCESS) {
    log_message("\0013ERROR: Unable to reserve memory for the decompressor's heap.\n");
    return status;
  }
  memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(copy)), reinterpret_cast<const void *>(span.base),
         span.image_end - span.base);
  room->address = static_cast<uint32_t>(copy);
  room->size = copy_size;
  room->run_from_copy = true;
  return EFI_SUCCESS;
}
