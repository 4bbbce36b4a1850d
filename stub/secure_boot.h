// Whether the firmware validates images at the moment of the boot.
#ifndef KELVO_STUB_SECURE_BOOT_H
#define KELVO_STUB_SECURE_BOOT_H

#include "stub/uefi.h"

enum secure_boot_state : UINT32 {
  secure_boot_state_unknown = 1,
  secure_boot_state_off = 2, // the only state that lets "dtb=" files load
  secure_boot_state_on = 3,
};

secure_boot_state query_secure_boot_state();

#endif
