// A random seed for the kernel, as a configuration table.
#ifndef KELVO_STUB_RANDOM_SEED_H
#define KELVO_STUB_RANDOM_SEED_H

#include "stub/uefi.h"

// EFI_SUCCESS when the new table is installed, else the failed call's status.
EFI_STATUS install_random_seed_table();

#endif
