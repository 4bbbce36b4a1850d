// The firmware as the stub reaches it: only through the system table whose
// address the entry stores first in system_table_ptr.
#ifndef KELVO_STUB_FIRMWARE_H
#define KELVO_STUB_FIRMWARE_H

#include "stub/globals.h"
#include "stub/uefi.h"

inline EFI_BOOT_SERVICES *boot_services() { return system_table_ptr->BootServices; }

#endif
