// What the graphics tests share: a fixture with fresh fake graphics outputs,
// the boot flow's graphics step as the flow runs it, and the bytes the
// kernel should find in the screen description.
#ifndef KELVO_TESTS_STUB_GRAPHICS_TEST_H
#define KELVO_TESTS_STUB_GRAPHICS_TEST_H

#include "stub/screen_description.h"
#include "tests/stub/fake_graphics.h"
#include "tests/stub/stub_test.h"

#include <cstdint>
#include <vector>

class GraphicsTest : public StubTest {
protected:
  void SetUp() override {
    StubTest::SetUp();
    fake_graphics_reset();
  }
};

// e03fc20a-85dc-406e-b90e-4ab502371d95
inline EFI_GUID screen_description_table_guid() {
  return fake_guid(0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95});
}

// The installed table's 64 bytes, or nothing when no table carries its GUID.
std::vector<uint8_t> installed_screen_description();

struct graphics_step {
  EFI_STATUS locate_status;     // of the sizing LocateHandle
  screen_description *record;   // what stays installed, or null
  EFI_STATUS configure_status;  // EFI_ABORTED when configure was not reached
};

// LocateHandle for the size, install, configure, and remove on failure.
graphics_step run_graphics_step();

// The fields of a screen description that vary.
struct screen_fields {
  uint16_t width;
  uint16_t height;
  uint16_t pixel_bits;
  uint64_t framebuffer;
  uint16_t line_bytes;
  uint8_t colours[8]; // red bits, shift, green bits, shift, blue, reserved
};

std::vector<uint8_t> screen_description_bytes(const screen_fields &fields);

inline const uint8_t rgb_colours[8] = {8, 0, 8, 8, 8, 16, 8, 24};
inline const uint8_t bgr_colours[8] = {8, 16, 8, 8, 8, 0, 8, 24};

// Pixel masks of the tests.
inline const EFI_PIXEL_BITMASK masks_565 = {0xF800, 0x07E0, 0x001F, 0};
inline const EFI_PIXEL_BITMASK masks_888_high = {0xFF000000, 0x0000FF00, 0x000000FF, 0}; // spans 32, sums 24

inline fake_graphics_mode rgb_mode(UINT32 width, UINT32 height) {
  return {width, height, PixelRedGreenBlueReserved8BitPerColor};
}
inline fake_graphics_mode bgr_mode(UINT32 width, UINT32 height) {
  return {width, height, PixelBlueGreenRedReserved8BitPerColor};
}
inline fake_graphics_mode mask_mode(UINT32 width, UINT32 height, EFI_PIXEL_BITMASK masks) {
  return {width, height, PixelBitMask, masks};
}
inline fake_graphics_mode blt_mode(UINT32 width, UINT32 height) { return {width, height, PixelBltOnly}; }
inline fake_graphics_mode failing_mode(UINT32 width, UINT32 height) {
  fake_graphics_mode mode = rgb_mode(width, height);
  mode.query_status = EFI_DEVICE_ERROR;
  return mode;
}

#endif
