// The firmware's TPM 2 interface, EFI_TCG2_PROTOCOL, and the final-events
// table it publishes, laid out as in stub/uefi.h: pointers are the
// compiler's own, the checks hold for 32-bit ARM. Only GetEventLog is
// called; the other members are kept for the layout.
#ifndef KELVO_STUB_UEFI_TCG2_H
#define KELVO_STUB_UEFI_TCG2_H

#include "stub/uefi.h"

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;

#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001u
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 0x00000002u

struct EFI_TCG2_PROTOCOL;

typedef EFI_STATUS (*EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                             EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                             EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                             BOOLEAN *EventLogTruncated);

// 607f766c-7455-42be-930b-e4d76db2720f
struct EFI_TCG2_PROTOCOL {
  VOID *GetCapability;
  EFI_TCG2_GET_EVENT_LOG GetEventLog;
  VOID *HashLogExtendEvent;
  VOID *SubmitCommand;
  VOID *GetActivePcrBanks;
  VOID *SetActivePcrBanks;
  VOID *GetResultOfSetActivePcrBanks;
};

#define EFI_TCG2_PROTOCOL_GUID                                                                           \
  { 0x607f766c, 0x7455, 0x42be, { 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f } }

// The events logged after the first GetEventLog call: Version (u64),
// NumberOfEvents (u64), then crypto-agile events back to back.
#define EFI_TCG2_FINAL_EVENTS_TABLE_GUID                                                                 \
  { 0x1e2ed096, 0x30e2, 0x4254, { 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25 } }

#ifdef KELVO_ARM
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4, "GetEventLog");
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28, "EFI_TCG2_PROTOCOL");
#endif

#endif
