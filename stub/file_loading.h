// Files named in the load options, loaded back to back into one block.
#ifndef KELVO_STUB_FILE_LOADING_H
#define KELVO_STUB_FILE_LOADING_H

#include "stub/uefi.h"

// Loads every file named by option (name_length bytes of UTF-16 units) in the
// raw load options from the image's volume. On success *address_out and
// *size_out get the block (0 and 0 when no file is named); on failure neither
// is written and nothing is held.
EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option,
                                  INT32 name_length, UINT32 soft_limit, UINT32 hard_limit,
                                  UINT32 *address_out, UINT32 *size_out);

#endif
