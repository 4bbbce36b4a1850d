// Three one-byte variables decide: "SecureBoot", then "SetupMode" (a
// firmware in setup mode validates nothing), then a volatile
// "MokSBStateRT" = 1, which says validation was switched off by the user
// for this boot. A variable of any other size cannot be read and counts as
// a failed read.
#include "stub/secure_boot.h"

#include "stub/globals.h"
#include "stub/log.h"

static const UINT32 variable_non_volatile = 0x1; // EFI_VARIABLE_NON_VOLATILE

// 8be4df61-93ca-11d2-aa0d-00e098032b8c
static const EFI_GUID global_variable_guid = {0x8be4df61, 0x93ca, 0x11d2,
                                              {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// 605dab50-e046-4300-abb6-3dd810dd8b23
static const EFI_GUID mok_variable_guid = {0x605dab50, 0xe046, 0x4300,
                                           {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

static const char16_t secure_boot_name[] = u"SecureBoot";
static const char16_t setup_mode_name[] = u"SetupMode";
static const char16_t mok_state_name[] = u"MokSBStateRT";

static EFI_STATUS read_byte_variable(const char16_t *name, const EFI_GUID &guid, UINT32 *attributes,
                                     UINT8 *byte) {
  EFI_GUID vendor = guid;
  UINTN size = 1;
  CHAR16 *variable_name = const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(name));
  return system_table_ptr->RuntimeServices->GetVariable(variable_name, &vendor, attributes, &size, byte);
}

secure_boot_state query_secure_boot_state() {
  // A firmware that answers success without data leaves these as set here.
  UINT8 secure_boot = 0;
  EFI_STATUS status = read_byte_variable(secure_boot_name, global_variable_guid, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND)
    return secure_boot_state_off;
  if (EFI_ERROR(status)) {
    log_message("\0013ERROR: Could not determine UEFI Secure Boot status.\n");
    return secure_boot_state_unknown;
  }

  UINT8 setup_mode = 0;
  read_byte_variable(setup_mode_name, global_variable_guid, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1)
    return secure_boot_state_off;

  UINT8 mok_state = 0;
  UINT32 attributes = variable_non_volatile;
  status = read_byte_variable(mok_state_name, mok_variable_guid, &attributes, &mok_state);
  if (!EFI_ERROR(status) && (attributes & variable_non_volatile) == 0 && mok_state == 1)
    return secure_boot_state_off;

  log_message("\0016UEFI Secure Boot is enabled.\n");
  return secure_boot_state_on;
}
