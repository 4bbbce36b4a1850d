#include "stub/leave_boot_services.h"

#include "stub/firmware.h"
#include "stub/pci_bus_master.h"

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, const memory_map_request *request, VOID *context,
                               final_map_callback callback) {
  if (pci_dma_stop)
    stop_bridge_bus_mastering();

  EFI_STATUS status = fetch_memory_map(request);
  if (EFI_ERROR(status))
    return status;
  EFI_BOOT_SERVICES *services = boot_services();
  status = callback(request, context);
  if (EFI_ERROR(status)) {
    services->FreePool(*request->memory_map);
    return status;
  }

  status = services->ExitBootServices(image_handle, *request->map_key);
  if (status != EFI_INVALID_PARAMETER)
    return status;

  // The map changed after the read (the key is stale): read it once more
  // into the same buffer, which has room to spare, and try once more. The
  // buffer stays allocated whatever happens now, as the firmware may
  // already have begun to shut its services down.
  *request->memory_map_size = *request->buffer_size;
  status = services->GetMemoryMap(request->memory_map_size, *request->memory_map, request->map_key,
                                  request->descriptor_size, request->descriptor_version);
  if (EFI_ERROR(status))
    return status;
  status = callback(request, context);
  if (EFI_ERROR(status))
    return status;
  return services->ExitBootServices(image_handle, *request->map_key);
}
