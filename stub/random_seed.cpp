// Fresh bytes from the firmware's generator, with up to 512 bytes of an
// earlier loader's seed carried over behind them. Whatever is released
// here that held seed bytes is zeroed first: freed pool memory may be
// handed to anyone, the kernel included.
#include "stub/random_seed.h"

#include "lib/string_routines.h"
#include "stub/byte_order.h"
#include "stub/config_table.h"
#include "stub/firmware.h"
#include "stub/log.h"
#include "stub/uefi_rng.h"

// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b
static const EFI_GUID random_seed_table_guid = {0x1ce1e5bc, 0x7ceb, 0x42f2,
                                                {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
static const EFI_GUID rng_protocol_guid = EFI_RNG_PROTOCOL_GUID;
static const EFI_GUID rng_algorithm_raw_guid = EFI_RNG_ALGORITHM_RAW;

static const uint32_t fresh_bytes = 32;
static const uint32_t carried_bytes_limit = 512;
static const uint32_t seed_offset = 4;

static void warn_retaining(const uint8_t *earlier) {
  // No line end: whatever is printed next continues this line.
  if (earlier != nullptr)
    log_message("\0014WARNING: Retaining bootloader-supplied seed only");
}

EFI_STATUS install_random_seed_table() {
  EFI_BOOT_SERVICES *services = boot_services();
  EFI_GUID protocol_guid = rng_protocol_guid;
  EFI_RNG_PROTOCOL *rng = nullptr;
  EFI_STATUS status = services->LocateProtocol(&protocol_guid, nullptr, (VOID **)&rng);
  if (EFI_ERROR(status))
    return status;

  uint8_t *earlier = (uint8_t *)lookup_config_table(random_seed_table_guid);
  uint32_t carried = 0;
  if (earlier != nullptr) {
    const uint32_t earlier_size = read_le32(earlier);
    if (earlier_size <= carried_bytes_limit)
      carried = earlier_size;
  }

  const uint32_t table_size = seed_offset + fresh_bytes + carried;
  uint8_t *table = nullptr;
  status = services->AllocatePool(EfiACPIReclaimMemory, table_size, (VOID **)&table);
  if (EFI_ERROR(status)) {
    log_message("\0014WARNING: Failed to allocate memory for RNG seed.\n");
    warn_retaining(earlier);
    return status;
  }

  EFI_GUID algorithm = rng_algorithm_raw_guid;
  status = rng->GetRNG(rng, &algorithm, fresh_bytes, table + seed_offset);
  if (status == EFI_UNSUPPORTED)
    status = rng->GetRNG(rng, nullptr, fresh_bytes, table + seed_offset);

  if (!EFI_ERROR(status)) {
    write_le32(table, fresh_bytes + carried);
    if (carried > 0)
      memcpy(table + seed_offset + fresh_bytes, earlier + seed_offset, carried);
    EFI_GUID table_guid = random_seed_table_guid;
    status = services->InstallConfigurationTable(&table_guid, table);
    if (!EFI_ERROR(status)) {
      if (carried > 0) {
        memset(earlier + seed_offset, 0, carried);
        services->FreePool(earlier);
      }
      return EFI_SUCCESS;
    }
  }

  memset(table, 0, table_size);
  services->FreePool(table);
  log_message("\0014WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
  warn_retaining(earlier);
  return status;
}
