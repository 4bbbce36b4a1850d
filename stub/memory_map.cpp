#include "stub/firmware.h"
#include "stub/memory.h"

// A buffer is sized for the last map plus eight descriptors, and read again
// until a read leaves eight spare slots, so that the buffer can take the map
// once more after it has grown a little (a stale map key) and can later
// hold the runtime descriptors of a newer map.
static const UINTN spare_descriptors = 8;

EFI_STATUS fetch_memory_map(const memory_map_request *request) {
  EFI_BOOT_SERVICES *services = boot_services();
  UINTN *map_size = request->memory_map_size;
  UINTN *descriptor_size = request->descriptor_size;
  *descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
  *map_size = 32 * sizeof(EFI_MEMORY_DESCRIPTOR);
  *request->buffer_size = *map_size;
  for (;;) {
    VOID *buffer;
    EFI_STATUS status = services->AllocatePool(EfiLoaderData, *map_size, &buffer);
    if (EFI_ERROR(status))
      return status;
    *descriptor_size = 0;
    UINTN key = 0;
    UINT32 version = 0;
    status = services->GetMemoryMap(map_size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &key,
                                    descriptor_size, &version);
    if (status == EFI_BUFFER_TOO_SMALL) {
      services->FreePool(buffer);
      *map_size += spare_descriptors * *descriptor_size;
      *request->buffer_size = *map_size;
      continue;
    }
    if (EFI_ERROR(status)) {
      services->FreePool(buffer);
      return status;
    }
    // A map whose descriptors have no size can be neither measured nor walked.
    if (*descriptor_size == 0) {
      services->FreePool(buffer);
      return EFI_UNSUPPORTED;
    }
    if ((*request->buffer_size - *map_size) / *descriptor_size < spare_descriptors) {
      services->FreePool(buffer);
      *map_size += spare_descriptors * *descriptor_size;
      *request->buffer_size = *map_size;
      continue;
    }
    if (request->map_key != nullptr)
      *request->map_key = key;
    if (request->descriptor_version != nullptr)
      *request->descriptor_version = version;
    *request->memory_map = static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer);
    return EFI_SUCCESS;
  }
}
