#include "stub/graphics_output.h"

#include "stub/firmware.h"
#include "stub/log.h"

namespace {

// Of the outputs whose current mode the kernel can use, the first that is
// also a console output device, else the first of them; null without one.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_graphics_output(const EFI_HANDLE *handles, UINTN count, EFI_GUID *protocol) {
  EFI_BOOT_SERVICES *services = boot_services();
  EFI_GUID console_out = EFI_CONSOLE_OUT_DEVICE_GUID;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *first_usable = nullptr;
  for (UINTN i = 0; i < count; ++i) {
    VOID *interface;
    if (EFI_ERROR(services->HandleProtocol(handles[i], protocol, &interface)))
      continue;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *output = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface);
    if (!pixel_format_usable(output->Mode->Info->PixelFormat))
      continue;
    VOID *console;
    if (!EFI_ERROR(services->HandleProtocol(handles[i], &console_out, &console)))
      return output;
    if (first_usable == nullptr)
      first_usable = output;
  }
  return first_usable;
}

} // namespace

EFI_STATUS configure_graphics_output(screen_description *record, EFI_GUID *protocol, UINTN handles_size) {
  EFI_BOOT_SERVICES *services = boot_services();
  VOID *buffer;
  EFI_STATUS status = services->AllocatePool(EfiLoaderData, handles_size, &buffer);
  if (EFI_ERROR(status))
    return status;
  EFI_HANDLE *handles = static_cast<EFI_HANDLE *>(buffer);
  status = services->LocateHandle(ByProtocol, protocol, nullptr, &handles_size, handles);
  if (EFI_ERROR(status)) {
    services->FreePool(buffer);
    return status;
  }
  // LocateHandle leaves the size of what it wrote, which is less than the
  // buffer when handles went away since the caller counted them.
  EFI_GRAPHICS_OUTPUT_PROTOCOL *output =
      choose_graphics_output(handles, handles_size / sizeof(EFI_HANDLE), protocol);
  if (output == nullptr) {
    services->FreePool(buffer);
    return EFI_NOT_FOUND;
  }

  const UINT32 chosen = choose_graphics_mode(output);
  if (chosen != output->Mode->Mode && EFI_ERROR(output->SetMode(output, chosen)))
    log_message("\0013ERROR: Failed to set requested mode\n");
  fill_screen_description(record, output->Mode);

  services->FreePool(buffer);
  return EFI_SUCCESS;
}
