/*
 * Scans the system table's configuration array afresh on each call, so system_table_ptr must be
 * set beforehand.
 */
#include "stub/config_table.h"

#include "lib/string_routines.h"
#include "stub/globals.h"

VOID *lookup_config_table(EFI_GUID guid) {
  const EFI_CONFIGURATION_TABLE *tables = system_table_ptr->ConfigurationTable;
  const UINTN count = system_table_ptr->NumberOfTableEntries;
  for (UINTN i = 0; i < count; ++i) {
    if (memcmp(&tables[i].VendorGuid, &guid, sizeof guid) == 0)
      return tables[i].VendorTable;
  }
  // Also reached with zero entries, when the array is never read.
  return nullptr;
}
