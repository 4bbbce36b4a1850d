#include "stub/screen_description.h"
#include "stub/uefi_graphics.h"

// Plain loops: the oldest cores the image runs on have no count-leading-zeros
// instruction, and the image links no helper library.
void mask_to_position_and_size(UINT32 mask, UINT8 *position, UINT8 *size) {
  if (mask == 0) {
    *position = 0;
    *size = 0;
    return;
  }
  UINT8 lowest = 0;
  while ((mask & (1u << lowest)) == 0)
    ++lowest;
  UINT8 highest = 31;
  while ((mask & (1u << highest)) == 0)
    --highest;
  *position = lowest;
  *size = static_cast<UINT8>(highest + 1 - lowest);
}

UINT8 pixel_depth_of_format(INT32 pixel_format, UINT32 red_mask, UINT32 green_mask, UINT32 blue_mask,
                            UINT32 reserved_mask) {
  if (pixel_format != PixelBitMask)
    return 32;
  UINT8 position;
  UINT8 size;
  mask_to_position_and_size(red_mask | green_mask | blue_mask | reserved_mask, &position, &size);
  return size;
}
