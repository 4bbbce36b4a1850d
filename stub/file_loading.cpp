#include "stub/file_loading.h"

#include "lib/string_routines.h"
#include "stub/firmware.h"
#include "stub/log.h"
#include "stub/memory.h"
#include "stub/uefi_file.h"

namespace {

constexpr uint32_t name_capacity = 256; // 255 units and the NUL

// GetInfo's buffer: the fixed fields and room for a name of 255 units. The
// name to open is built in the same place, so the firmware's answer
// replaces it once the file is open.
struct file_info_record {
  EFI_FILE_INFO info;
  CHAR16 name[name_capacity];
};
static_assert(sizeof(file_info_record) == 592, "GetInfo is offered 592 bytes");

struct option_scan {
  const CHAR16 *text; // the next unit to look at
  uint32_t left;      // units from there to the end of the load options
};

const CHAR16 backslash = 0x5C;
const CHAR16 slash = 0x2F;

// Finds the next occurrence of the name that has at least one unit after
// it; returns the index of that unit, or -1 when none is left.
int32_t find_option(const option_scan *scan, const CHAR16 *option, int32_t units) {
  if (units < 0)
    return -1;
  const uint32_t length = static_cast<uint32_t>(units);
  for (uint32_t j = 0; j < scan->left && length < scan->left - j; ++j) {
    if (memcmp(scan->text + j, option, length * sizeof(CHAR16)) == 0)
      return static_cast<int32_t>(j + length);
  }
  return -1;
}

// Takes the file name that starts at index i into name (NUL-ended) and
// returns the index of the first unit not consumed.
uint32_t take_file_name(const option_scan *scan, uint32_t i, CHAR16 *name) {
  while (i < scan->left && (scan->text[i] == backslash || scan->text[i] == slash))
    ++i;
  uint32_t stored = 0;
  for (uint32_t taken = 0; taken < name_capacity - 1 && i < scan->left; ++taken) {
    const CHAR16 unit = scan->text[i++];
    if (unit == 0x0000 || unit == 0x0020 || unit == 0x000A)
      break;
    name[stored++] = unit == slash ? backslash : unit;
  }
  name[stored] = 0;
  return i;
}

EFI_STATUS open_root_directory(EFI_HANDLE device, EFI_FILE_PROTOCOL **root) {
  EFI_GUID file_system_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs_proto = nullptr;
  EFI_STATUS status =
      boot_services()->HandleProtocol(device, &file_system_guid, reinterpret_cast<VOID **>(&fs_proto));
  if (EFI_ERROR(status)) {
    log_message("\0013ERROR: Failed to handle fs_proto\n");
    return status;
  }
  EFI_FILE_PROTOCOL *opened = nullptr;
  status = fs_proto->OpenVolume(fs_proto, &opened);
  if (EFI_ERROR(status)) {
    log_message("\0013ERROR: Failed to open volume\n");
    return status;
  }
  *root = opened;
  return EFI_SUCCESS;
}

// A block of whole pages for total bytes, below the soft limit where the
// firmware has room there, else below the hard limit.
EFI_STATUS allocate_files_block(uint32_t total, uint32_t soft_limit, uint32_t hard_limit, uint32_t *address) {
  if (soft_limit < hard_limit) {
    const EFI_STATUS status = allocate_pages_below(total, address, soft_limit);
    if (status != EFI_OUT_OF_RESOURCES)
      return status;
  }
  return allocate_pages_below(total, address, hard_limit);
}

// Reads the whole file to destination. A firmware that reports success
// without moving on, or more bytes than were asked for, fails the read:
// repeating the request would never end, or would write past the block.
EFI_STATUS read_whole_file(EFI_FILE_PROTOCOL *file, uint8_t *destination, uint32_t size) {
  uint32_t remaining = size;
  while (remaining != 0) {
    UINTN count = remaining;
    const EFI_STATUS status = file->Read(file, &count, destination);
    if (EFI_ERROR(status))
      return status;
    if (count == 0 || count > remaining)
      return EFI_DEVICE_ERROR;
    destination += count;
    remaining -= count;
  }
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option,
                                  INT32 name_length, UINT32 soft_limit, UINT32 hard_limit,
                                  UINT32 *address_out, UINT32 *size_out) {
  if (address_out == nullptr || size_out == nullptr)
    return EFI_INVALID_PARAMETER;

  const CHAR16 *options = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
  option_scan scan = {options, options != nullptr ? loaded_image->LoadOptionsSize / 2 : 0};
  const int32_t option_units = name_length / 2;
  uint32_t total = 0;
  uint32_t block = 0;
  EFI_FILE_PROTOCOL *root = nullptr;
  file_info_record record;
  EFI_STATUS status = EFI_SUCCESS;

  for (;;) {
    const int32_t found = find_option(&scan, option, option_units);
    if (found < 0)
      break;
    const uint32_t consumed = take_file_name(&scan, static_cast<uint32_t>(found), record.name);
    scan.text += consumed;
    scan.left -= consumed;

    if (root == nullptr) {
      status = open_root_directory(loaded_image->DeviceHandle, &root);
      if (EFI_ERROR(status))
        return status;
    }

    EFI_FILE_PROTOCOL *file = nullptr;
    status = root->Open(root, &file, record.name, EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(status)) {
      log_message("\0013ERROR: Failed to open file: %ls\n", record.name);
      break;
    }

    EFI_GUID info_guid = EFI_FILE_INFO_ID;
    UINTN info_size = sizeof record;
    status = file->GetInfo(file, &info_guid, &info_size, &record);
    if (EFI_ERROR(status)) {
      log_message("\0013ERROR: Failed to get file info\n");
      file->Close(file);
      break;
    }
    // Sizes and the block's address are 32-bit: a file or a sum that does
    // not fit would be cut, and the block made smaller than the bytes read.
    if (record.info.FileSize > 0xFFFFFFFFull - total) {
      log_message("\0013ERROR: Files too large to load: 4 GiB or more in all\n");
      file->Close(file);
      status = EFI_OUT_OF_RESOURCES;
      break;
    }
    const uint32_t size = static_cast<uint32_t>(record.info.FileSize);
    const uint32_t new_total = total + size;

    if (pages_for_size(new_total) > pages_for_size(total)) {
      uint32_t grown = 0;
      status = allocate_files_block(new_total, soft_limit, hard_limit, &grown);
      if (EFI_ERROR(status)) {
        log_message("\0013ERROR: Failed to allocate memory for files\n");
        file->Close(file);
        break;
      }
      if (total != 0) {
        memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(grown)),
               reinterpret_cast<const void *>(static_cast<uintptr_t>(block)), total);
        release_page_span(total, block);
      }
      block = grown;
    }

    status = read_whole_file(file, reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(block)) + total, size);
    // From here the block's pages are those of the new total, read or not.
    total = new_total;
    if (EFI_ERROR(status)) {
      log_message("\0013ERROR: Failed to read file\n");
      file->Close(file);
      break;
    }
    file->Close(file);
  }

  if (EFI_ERROR(status)) {
    root->Close(root);
    release_page_span(total, block);
    return status;
  }
  *address_out = block;
  *size_out = total;
  if (root != nullptr)
    root->Close(root);
  return EFI_SUCCESS;
}
