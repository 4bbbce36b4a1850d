// Host stand-ins for the stub's initialised data (stub/globals.S in the
// image), with the same initial values, and a reset to them between tests.
#include "stub/globals.h"
#include "stub/host_support.h"
#include "stub/uefi.h"

#include <string.h>

// ef79e4aa-3c3d-4989-b902-07a943e550d2 and e03fc20a-85dc-406e-b90e-4ab502371d95,
// in the UEFI byte order
static const uint8_t processor_state_guid_bytes[16] = {0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49,
                                                       0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2};
// The two constant arrays repeat the initial values of the writable GUID arrays below, so that the
// reset can restore those after a test has changed them.
static const uint8_t screen_description_guid_bytes[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                                          0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};

extern "C" {
uint64_t runtime_virtual_base = 0x20000000;
EFI_SYSTEM_TABLE *system_table_ptr = nullptr;
uint8_t identity_runtime_map = 0;
graphics_request_record graphics_request = {};
uint8_t processor_state_table_guid[16] = {0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49,
                                          0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2};
uint8_t screen_description_guid[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                       0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};
processor_state_record *processor_state_table = nullptr;
// log_message drops a levelled message whose digit is not below this value: at 7, digits 0 to 6
// show and debug messages stay hidden.
int32_t log_level = 7;
uint8_t nokaslr_flag = 1;
uint8_t initrd_disabled = 0;
uint8_t virtual_map_disabled = 0;
uint8_t pci_dma_stop = 0;
}

// Each assignment repeats an initialiser above; a global added there needs its line here too, or
// its value carries over from one test to the next. The host_image_* variables are not touched:
// host_image_self_reset covers them.
void host_stub_reset_globals() {
  runtime_virtual_base = 0x20000000;
  system_table_ptr = nullptr;
  identity_runtime_map = 0;
  // A zeroed record does not mean "any format": matches_resolution takes only a negative format as
  // that, while depth 0 does accept every depth.
  memset(&graphics_request, 0, sizeof graphics_request);
  memcpy(processor_state_table_guid, processor_state_guid_bytes, 16);
  memcpy(screen_description_guid, screen_description_guid_bytes, 16);
  processor_state_table = nullptr;
  log_level = 7;
  nokaslr_flag = 1;
  initrd_disabled = 0;
  virtual_map_disabled = 0;
  pci_dma_stop = 0;
}
