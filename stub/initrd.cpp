#include "stub/initrd.h"

#include "stub/firmware.h"
#include "stub/log.h"
#include "stub/memory.h"
#include "stub/uefi_file.h"

namespace {

// The path on which the firmware offers the initial RAM disk: the vendor
// media node, then the end of the path.
struct initrd_media_path {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_media_path) == 24, "the path LocateDevicePath is handed");

const initrd_media_path initrd_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, KELVO_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

EFI_STATUS no_initrd(UINT32 *address_out, UINT32 *size_out) {
  *address_out = 0;
  *size_out = 0;
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS load_initrd_from_media_path(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, UINT32 *address_out,
                                       UINT32 *size_out, UINT32 soft_limit, UINT32 max_address) {
  (void)loaded_image;
  (void)soft_limit;
  if (address_out == nullptr || size_out == nullptr)
    return EFI_INVALID_PARAMETER;

  // The firmware only advances the pointer; it never writes the path.
  EFI_DEVICE_PATH_PROTOCOL *path =
      const_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(&initrd_path));
  EFI_GUID load_file2_guid = EFI_LOAD_FILE2_PROTOCOL_GUID;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = boot_services()->LocateDevicePath(&load_file2_guid, &path, &handle);
  if (status == EFI_NOT_FOUND)
    return no_initrd(address_out, size_out);
  if (EFI_ERROR(status))
    return status;

  EFI_LOAD_FILE2_PROTOCOL *load_file = nullptr;
  status = boot_services()->HandleProtocol(handle, &load_file2_guid, reinterpret_cast<VOID **>(&load_file));
  if (status == EFI_NOT_FOUND)
    return no_initrd(address_out, size_out);
  if (EFI_ERROR(status))
    return status;

  UINTN size = 0;
  status = load_file->LoadFile(load_file, path, 0, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;

  uint32_t block = 0;
  status = allocate_pages_below(size, &block, max_address);
  if (status == EFI_NOT_FOUND)
    return no_initrd(address_out, size_out);
  if (EFI_ERROR(status))
    return status;

  UINTN loaded = size;
  status = load_file->LoadFile(load_file, path, 0, &loaded,
                               reinterpret_cast<VOID *>(static_cast<uintptr_t>(block)));
  // The kernel is told the length this call reports: it must lie within
  // the pages, or the kernel would take memory beyond them for the disk.
  const uint64_t block_bytes = static_cast<uint64_t>(pages_for_size(size)) << EFI_PAGE_SHIFT;
  if (EFI_ERROR(status) || loaded > block_bytes) {
    release_page_span(size, block);
    return EFI_LOAD_ERROR;
  }

  // A shorter length than the query's leaves pages that neither the kernel
  // nor a later release by that length would know of: they go back now.
  const uint32_t kept = pages_for_size(loaded) << EFI_PAGE_SHIFT;
  release_page_span(static_cast<uint32_t>(block_bytes) - kept, block + kept);
  if (loaded == 0)
    return no_initrd(address_out, size_out);

  *address_out = block;
  *size_out = loaded;
  log_message("\0016Loaded initrd from KELVO_EFI_INITRD_MEDIA_GUID device path\n");
  return EFI_SUCCESS;
}
