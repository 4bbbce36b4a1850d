/*
 * Waits on the console's key event and a one-shot timer together, and reports a key, EFI_TIMEOUT
 * or the firmware's error.
 */
#include "stub/console.h"
#include "stub/firmware.h"

EFI_STATUS read_key_with_timeout(uint32_t microseconds, EFI_INPUT_KEY *key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = system_table_ptr->ConIn;
  if (in == nullptr)
    return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *services = boot_services();

  EFI_EVENT timer;
  EFI_STATUS status = services->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (EFI_ERROR(status))
    return status;
  // The timer counts in units of 100 ns.
  status = services->SetTimer(timer, TimerRelative, static_cast<uint64_t>(microseconds) * 10);
  if (!EFI_ERROR(status)) {
    // The order fixes the meaning of index below: 0 is the key, 1 the timer.
    EFI_EVENT events[2] = {in->WaitForKey, timer};
    UINTN index;
    status = services->WaitForEvent(2, events, &index);
    if (!EFI_ERROR(status))
      status = index != 0 ? EFI_TIMEOUT : in->ReadKeyStroke(in, key);
  }
  // Reached on failures of SetTimer and the wait too, so the event is never left behind.
  services->CloseEvent(timer);
  return status;
}
