// Fake Graphics Output protocols for host tests of the EFI stub: each output
// lives on a handle of the fake firmware's handle database, reports a list of
// modes and records the stub's QueryMode and SetMode calls.
//
// QueryMode hands out its information in pool memory of the fake firmware,
// as real firmware does, so the stub must give it back with FreePool and a
// failing AllocatePool makes the query fail. Outputs are reset with the
// fixture (fake_graphics_reset after fake_firmware_reset).
#ifndef KELVO_TESTS_STUB_FAKE_GRAPHICS_H
#define KELVO_TESTS_STUB_FAKE_GRAPHICS_H

#include "stub/uefi_graphics.h"
#include "tests/stub/fake_firmware.h"

#include <vector>

struct fake_graphics_mode {
  UINT32 width;
  UINT32 height;
  INT32 format;
  EFI_PIXEL_BITMASK masks = {0, 0, 0, 0};
  UINT32 pixels_per_line = 0; // 0: the width
  EFI_STATUS query_status = EFI_SUCCESS; // what QueryMode answers for it
};

struct fake_graphics_setup {
  std::vector<fake_graphics_mode> modes;
  UINT32 current = 0;
  UINT64 framebuffer_base = 0x80000000;
  bool console_out = false; // the handle also carries EFI_CONSOLE_OUT_DEVICE_GUID
  EFI_STATUS set_mode_status = EFI_SUCCESS;
  // A failing SetMode may still leave another mode current; -1: it changes nothing.
  int32_t mode_after_failed_set = -1;
};

struct fake_graphics_call {
  size_t output; // the index fake_add_graphics_output returned
  bool set_mode; // else QueryMode
  UINT32 mode;
  EFI_STATUS status;
};

struct fake_graphics_output {
  EFI_HANDLE handle;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol;
  fake_graphics_setup setup;
};

void fake_graphics_reset();
// Installs an output on a new handle; returns its index.
size_t fake_add_graphics_output(const fake_graphics_setup &setup);
fake_graphics_output &fake_graphics(size_t index);
const std::vector<fake_graphics_call> &fake_graphics_calls();
std::vector<UINT32> fake_set_mode_calls(size_t output);
std::vector<UINT32> fake_query_mode_calls(size_t output);

// The GUIDs as the standard gives them, written here anew so that a slip in
// the stub's own copies shows.
extern const EFI_GUID fake_graphics_output_guid;
extern const EFI_GUID fake_console_out_device_guid;

#endif
