/*
 * Translates the firmware's current graphics mode into the packed record the kernel reads.
 * Bit-mask formats get their colour layout and depth from the masks, while other formats get a
 * fixed 32-bit layout. The total size comes last, since it is computed from the line length and
 * height already stored. Bytes not written here keep their contents, so the record must arrive
 * zeroed.
 */
#include "stub/graphics_output.h"

namespace {

// The brace lists further down depend on this order: width before shift, for red, green, blue,
// then reserved.
struct colour_layout {
  UINT8 red_bits, red_shift, green_bits, green_shift, blue_bits, blue_shift, reserved_bits, reserved_shift;
};

void store_layout(screen_description *record, const colour_layout &layout) {
  record->red_bits = layout.red_bits;
  record->red_shift = layout.red_shift;
  record->green_bits = layout.green_bits;
  record->green_shift = layout.green_shift;
  record->blue_bits = layout.blue_bits;
  record->blue_shift = layout.blue_shift;
  record->reserved_bits = layout.reserved_bits;
  record->reserved_shift = layout.reserved_shift;
}

} // namespace

void fill_screen_description(screen_description *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
  record->display_kind = 0x70;
  record->screen_width = static_cast<UINT16>(info->HorizontalResolution);
  record->screen_height = static_cast<UINT16>(info->VerticalResolution);
  record->framebuffer_address_low = static_cast<UINT32>(mode->FrameBufferBase);
  record->framebuffer_address_high = static_cast<UINT32>(mode->FrameBufferBase >> 32);
  // A base of 0x180000000 splits into low 0x80000000 and high 1, which sets bit 1 here and makes
  // feature_bits 3 at the end.
  UINT32 features = record->framebuffer_address_high != 0 ? 2u : 0u;
  record->fixed_zero = 0;
  record->fixed_one = 1;

  if (info->PixelFormat == PixelBitMask) {
    const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
    colour_layout layout;
    mask_to_position_and_size(masks.RedMask, &layout.red_shift, &layout.red_bits);
    mask_to_position_and_size(masks.GreenMask, &layout.green_shift, &layout.green_bits);
    mask_to_position_and_size(masks.BlueMask, &layout.blue_shift, &layout.blue_bits);
    mask_to_position_and_size(masks.ReservedMask, &layout.reserved_shift, &layout.reserved_bits);
    store_layout(record, layout);
    // Masks 0xF800, 0x07E0, 0x001F and 0 give widths 5, 6, 5 and 0, so 16 bits; 1024 pixels per
    // scan line then take 2048 bytes.
    const UINT32 bits = static_cast<UINT32>(layout.red_bits) + layout.green_bits + layout.blue_bits +
                        layout.reserved_bits;
    record->pixel_bits = static_cast<UINT16>(bits);
    record->line_bytes = static_cast<UINT16>((info->PixelsPerScanLine * bits) >> 3);
  } else {
    if (info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor)
      store_layout(record, {8, 0, 8, 8, 8, 16, 8, 24});
    else
      store_layout(record, {8, 16, 8, 8, 8, 0, 8, 24});
    record->pixel_bits = 32;
    // Uses the scan line's length, not the visible width, because lines may be padded.
    record->line_bytes = static_cast<UINT16>(info->PixelsPerScanLine * 4);
  }
  // The cast keeps the product unsigned; two 16-bit operands would be multiplied as int and could
  // overflow.
  record->framebuffer_bytes = static_cast<UINT32>(record->line_bytes) * record->screen_height;
  record->feature_bits = features | 1u;
}
