// The firmware's TPM event log, copied for the kernel into one record:
// log size (u32), final-events bytes (u32), version (u8), the log, three
// zero bytes.
//
// The firmware tells only where the log starts and where its last entry
// starts; the log's end follows from that entry's own sizes. So that no
// size in the log can make the copy or the walk wrap around, the log is
// taken to reach at most to the end of the 32-bit address space, and no
// further than a record's size can count.
#include "stub/tpm_event_log.h"

#include "lib/string_routines.h"
#include "stub/byte_order.h"
#include "stub/config_table.h"
#include "stub/firmware.h"
#include "stub/log.h"
#include "stub/tpm_event_size.h"
#include "stub/uefi_tcg2.h"

// b7799cb0-eca2-4943-9667-1fae07b747fa
static const EFI_GUID tpm_event_log_table_guid = {0xb7799cb0, 0xeca2, 0x4943,
                                                  {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
static const EFI_GUID tcg2_protocol_guid = EFI_TCG2_PROTOCOL_GUID;
static const EFI_GUID final_events_table_guid = EFI_TCG2_FINAL_EVENTS_TABLE_GUID;

static const uint32_t record_overhead = 12;
static const uint32_t record_log = 9;

// The bytes from an address to the end of the 32-bit address space, at
// most as many as a record can hold.
static uint32_t room_from(uint64_t address) {
  const uint64_t address_space_end = 0x100000000ull;
  const uint64_t most = 0xFFFFFFFFull - record_overhead;
  if (address >= address_space_end)
    return 0;
  const uint64_t room = address_space_end - address;
  return (uint32_t)(room < most ? room : most);
}

static const uint8_t *address_pointer(uint32_t address) { return (const uint8_t *)(uintptr_t)address; }

void install_tpm_event_log_table() {
  EFI_BOOT_SERVICES *services = boot_services();
  EFI_GUID protocol_guid = tcg2_protocol_guid;
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  if (EFI_ERROR(services->LocateProtocol(&protocol_guid, nullptr, (VOID **)&tcg2)))
    return;

  EFI_PHYSICAL_ADDRESS location = 0;
  EFI_PHYSICAL_ADDRESS last_entry = 0;
  BOOLEAN truncated = 0;
  uint8_t version = 2;
  EFI_STATUS status =
      tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
  if (EFI_ERROR(status) || location == 0) {
    location = 0;
    last_entry = 0;
    status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last_entry, &truncated);
    if (EFI_ERROR(status) || location == 0)
      return;
    version = 1;
  }

  // Only the low 32 bits are addresses here.
  const uint32_t log_address = (uint32_t)location;
  const uint8_t *log = address_pointer(log_address);
  uint32_t log_size = 0;
  uint32_t header_room = 0; // an empty log has no header to size final events by
  if (last_entry != 0) {
    const uint32_t last_address = (uint32_t)last_entry;
    const uint32_t log_room = room_from(log_address);
    // A last entry before the log, or beyond where it can reach, leaves
    // the log without a known extent: nothing is handed on.
    if (last_address < log_address || last_address - log_address > log_room)
      return;
    const uint32_t last_offset = last_address - log_address;
    log_size = tpm_log_size(version, log, last_offset, log_room);
    header_room = tpm_header_room(last_offset, log_room);
  }

  uint8_t *record = nullptr;
  if (EFI_ERROR(services->AllocatePool(EfiLoaderData, log_size + record_overhead, (VOID **)&record))) {
    log_message("\0013ERROR: Unable to allocate memory for event log\n");
    return;
  }

  uint32_t final_bytes = 0;
  if (version == 2 && header_room > 0) {
    const uint8_t *final_table = (const uint8_t *)lookup_config_table(final_events_table_guid);
    if (final_table != nullptr)
      final_bytes = final_events_bytes(final_table, room_from((uintptr_t)final_table), log, header_room);
  }

  memset(record, 0, log_size + record_overhead);
  write_le32(record, log_size);
  write_le32(record + 4, final_bytes);
  record[8] = version;
  memcpy(record + record_log, log, log_size);

  EFI_GUID table_guid = tpm_event_log_table_guid;
  if (EFI_ERROR(services->InstallConfigurationTable(&table_guid, record)))
    services->FreePool(record);
}
