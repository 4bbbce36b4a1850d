/*
 * Publishes the zeroed record to the kernel as a configuration table and withdraws it again. The
 * firmware keeps only the pointer, so the record must stay allocated for as long as it is
 * installed.
 */
#include "lib/string_routines.h"
#include "stub/firmware.h"
#include "stub/screen_description.h"

// The record lives in runtime-services memory, which stays reserved for the
// kernel after the exit from boot services.
screen_description *install_screen_description_table() {
  EFI_BOOT_SERVICES *services = boot_services();
  VOID *record;
  if (EFI_ERROR(services->AllocatePool(EfiRuntimeServicesData, sizeof(screen_description), &record)))
    return nullptr;
  memset(record, 0, sizeof(screen_description));
  EFI_GUID *guid = reinterpret_cast<EFI_GUID *>(screen_description_guid);
  if (EFI_ERROR(services->InstallConfigurationTable(guid, record))) {
    services->FreePool(record);
    return nullptr;
  }
  return static_cast<screen_description *>(record);
}

void remove_screen_description_table(screen_description *record) {
  if (record == nullptr)
    return;
  EFI_BOOT_SERVICES *services = boot_services();
  // A null table removes the entry. This comes before the free, so that the entry does not point
  // into freed pool.
  services->InstallConfigurationTable(reinterpret_cast<EFI_GUID *>(screen_description_guid), nullptr);
  services->FreePool(record);
}
