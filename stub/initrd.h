// The initial RAM disk, from the firmware's Load File 2 provider on the
// initrd vendor media path.
#ifndef KELVO_STUB_INITRD_H
#define KELVO_STUB_INITRD_H

#include "stub/uefi.h"

// On EFI_SUCCESS both outputs are set: the disk's pages and length, or 0 and
// 0 when the firmware offers none. On failure both are left as they were.
EFI_STATUS load_initrd_from_media_path(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, UINT32 *address_out,
                                       UINT32 *size_out, UINT32 soft_limit, UINT32 max_address);

#endif
