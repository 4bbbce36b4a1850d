// The framebuffer's description for the kernel, as a configuration table.
#ifndef KELVO_STUB_SCREEN_DESCRIPTION_H
#define KELVO_STUB_SCREEN_DESCRIPTION_H

#include "stub/uefi.h"

// 64 bytes, packed and little-endian, as the kernel reads it; every byte not
// named here stays zero.
struct __attribute__((packed)) screen_description {
  UINT8 unused_00[15];
  UINT8 display_kind; // 0x70: the firmware's graphics output
  UINT8 unused_10[2];
  UINT16 screen_width;
  UINT16 screen_height;
  UINT16 pixel_bits;
  UINT32 framebuffer_address_low;
  UINT32 framebuffer_bytes; // line_bytes * screen_height
  UINT8 unused_20[4];
  UINT16 line_bytes;
  UINT8 red_bits;
  UINT8 red_shift;
  UINT8 green_bits;
  UINT8 green_shift;
  UINT8 blue_bits;
  UINT8 blue_shift;
  UINT8 reserved_bits;
  UINT8 reserved_shift;
  UINT8 unused_2e[4];
  UINT8 fixed_one;
  UINT8 fixed_zero;
  UINT8 unused_34[2];
  UINT32 feature_bits; // bit 0 always, bit 1 when the framebuffer lies at or above 4 GiB
  UINT32 framebuffer_address_high;
  UINT8 unused_3e[2];
};
static_assert(sizeof(screen_description) == 64, "screen_description");
static_assert(offsetof(screen_description, display_kind) == 0x0f, "display_kind");
static_assert(offsetof(screen_description, screen_width) == 0x12, "screen_width");
static_assert(offsetof(screen_description, framebuffer_address_low) == 0x18, "framebuffer_address_low");
static_assert(offsetof(screen_description, line_bytes) == 0x24, "line_bytes");
static_assert(offsetof(screen_description, reserved_shift) == 0x2d, "reserved_shift");
static_assert(offsetof(screen_description, fixed_one) == 0x32, "fixed_one");
static_assert(offsetof(screen_description, feature_bits) == 0x36, "feature_bits");
static_assert(offsetof(screen_description, framebuffer_address_high) == 0x3a, "framebuffer_address_high");

// A zeroed, installed 64-byte record, or null (nothing left behind).
screen_description *install_screen_description_table();

// Chooses a graphics output and its mode and fills the record. Any status
// but EFI_SUCCESS leaves the record untouched.
EFI_STATUS configure_graphics_output(screen_description *record, EFI_GUID *protocol, UINTN handles_size);

// Uninstalls and frees the record; nothing for null.
void remove_screen_description_table(screen_description *record);

// Bits per pixel as modes are matched, compared and listed: 32 for every
// format but PixelBitMask; for that, the span of the four masks together
// from their lowest to their highest set bit, 0 when all are zero.
UINT8 pixel_depth_of_format(INT32 pixel_format, UINT32 red_mask, UINT32 green_mask, UINT32 blue_mask,
                            UINT32 reserved_mask);

// The index of the mask's lowest set bit and the span up to its highest set
// bit (holes included); 0 and 0 for a zero mask.
void mask_to_position_and_size(UINT32 mask, UINT8 *position, UINT8 *size);

#endif
