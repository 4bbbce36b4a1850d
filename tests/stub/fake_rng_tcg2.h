// Fake EFI_RNG_PROTOCOL and EFI_TCG2_PROTOCOL for the tests of the random
// seed and the TPM event log, installed in the fake firmware's handle
// database, and a spy on FreePool that keeps each released pool block's
// bytes as they were at its release.
#ifndef KELVO_TESTS_STUB_FAKE_RNG_TCG2_H
#define KELVO_TESTS_STUB_FAKE_RNG_TCG2_H

#include "stub/uefi_rng.h"
#include "stub/uefi_tcg2.h"
#include "tests/stub/fake_firmware.h"

#include <cstdint>
#include <deque>
#include <vector>

struct fake_rng_call {
  bool default_algorithm; // a null algorithm
  EFI_GUID algorithm;     // when not
  UINTN length;
  UINT8 *buffer;
  EFI_STATUS status;
  std::vector<uint8_t> bytes; // what a successful call wrote
};

struct fake_rng_state {
  EFI_RNG_PROTOCOL *protocol;
  // GetRNG's statuses, one per call in turn; EFI_SUCCESS once used up.
  std::deque<EFI_STATUS> answers;
  std::vector<fake_rng_call> calls;
};

// A fresh RNG on a new handle, valid until the next firmware reset.
fake_rng_state &fake_install_rng();
fake_rng_state &fake_rng(); // the one installed last

struct fake_event_log_answer {
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  EFI_PHYSICAL_ADDRESS location = 0;
  EFI_PHYSICAL_ADDRESS last_entry = 0;
  BOOLEAN truncated = 0;
};

struct fake_tcg2_state {
  EFI_TCG2_PROTOCOL *protocol;
  // GetEventLog's answer per format; its outputs are written whatever the
  // status. Other formats: EFI_INVALID_PARAMETER.
  fake_event_log_answer tcg_1_2;
  fake_event_log_answer tcg_2;
  std::vector<EFI_TCG2_EVENT_LOG_FORMAT> formats_asked;
};

// A fresh TCG2 protocol on a new handle, valid until the next firmware reset.
fake_tcg2_state &fake_install_tcg2();
fake_tcg2_state &fake_tcg2(); // the one installed last

struct fake_released_block {
  uintptr_t address;
  std::vector<uint8_t> bytes; // at the release; empty for an unknown block
};

// From now until the next firmware reset, FreePool first records the block.
void fake_spy_on_releases();
const std::vector<fake_released_block> &fake_released_blocks();

// A copy below 4 GiB whose end abuts an inaccessible page: any read past
// it faults. Valid for the whole test program.
uint8_t *fake_low_guarded_copy(const std::vector<uint8_t> &bytes);

#endif
