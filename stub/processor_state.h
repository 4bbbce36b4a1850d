// The processor state the firmware ran the image in, and the state the image
// leaves the firmware in, recorded for the kernel in a configuration table.
#ifndef KELVO_STUB_PROCESSOR_STATE_H
#define KELVO_STUB_PROCESSOR_STATE_H

#include "stub/uefi.h"

struct processor_state_record {
  UINT32 cpsr_at_entry;
  UINT32 sctlr_at_entry;   // HSCTLR in HYP mode
  UINT32 cpsr_after_exit;
  UINT32 sctlr_after_exit; // HSCTLR in HYP mode
};

// Prints the mode and MMU state, installs the record with the entry's two
// words, and refuses a processor without the long-descriptor translation
// format. After any status but EFI_SUCCESS nothing of it stays installed or
// allocated.
EFI_STATUS record_processor_state_and_check_lpae();

// Completes the record after the exit from boot services; uses no firmware
// service.
void record_processor_state_after_exit();

#endif
