// The steps of configure_graphics_output, each in a file of its own.
#ifndef KELVO_STUB_GRAPHICS_OUTPUT_H
#define KELVO_STUB_GRAPHICS_OUTPUT_H

#include "stub/screen_description.h"
#include "stub/uefi_graphics.h"

// The kernel can draw on PixelRedGreenBlueReserved8BitPerColor,
// PixelBlueGreenRedReserved8BitPerColor and PixelBitMask; the format is
// compared as a signed number, as the firmware's enumeration is.
inline bool pixel_format_usable(INT32 pixel_format) { return pixel_format <= PixelBitMask; }

inline UINT8 mode_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
  return pixel_depth_of_format(info->PixelFormat, masks.RedMask, masks.GreenMask, masks.BlueMask,
                               masks.ReservedMask);
}

// The mode that graphics_request asks for, or the output's current mode;
// prints why a request cannot be met. Prints the mode list for request_list.
UINT32 choose_graphics_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *output);

// Prints every mode the output can report and waits for a key, or 10 s.
void list_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *output);

// Describes the mode the output now reports as current.
void fill_screen_description(screen_description *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode);

#endif
