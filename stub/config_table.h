#ifndef KELVO_STUB_CONFIG_TABLE_H
#define KELVO_STUB_CONFIG_TABLE_H

#include "stub/uefi.h"

// The vendor table of the first configuration table whose GUID equals guid,
// in the system table's order, or null.
VOID *lookup_config_table(EFI_GUID guid);

#endif
