/*
 * Turns graphics_request into a mode number, without setting the mode: configure_graphics_output
 * compares the result with the current mode and calls SetMode only when they differ. The request's
 * kind selects a lookup by number, by resolution or by largest area, and each falls back to the
 * current mode. Other modes are read through query_mode and passed over when the kernel cannot
 * draw on their pixel format. The current mode's format is not checked here, because the caller
 * has already picked an output whose current mode is usable.
 */
#include "stub/firmware.h"
#include "stub/globals.h"
#include "stub/graphics_output.h"
#include "stub/log.h"

namespace {

// The firmware's description of a mode, copied so that its buffer can be
// given back at once. False when the query fails.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *output, UINT32 number, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *copy) {
  UINTN size;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info;
  if (EFI_ERROR(output->QueryMode(output, number, &size, &info)))
    return false;
  *copy = *info;
  // On success QueryMode hands over a pool buffer that the caller must free; searches query mode
  // after mode, so each would otherwise leak one.
  boot_services()->FreePool(info);
  return true;
}

UINT32 mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *output) {
  const UINT32 current = output->Mode->Mode;
  const UINT32 wanted = graphics_request.mode_or_width;
  if (wanted == current)
    return current;
  // Modes are numbered from 0, so MaxMode itself is out of range: with MaxMode 4, a request for 3
  // goes on and 4 is refused.
  if (wanted >= output->Mode->MaxMode) {
    log_message("\0013ERROR: Requested mode is invalid\n");
    return current;
  }
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  if (!query_mode(output, wanted, &info)) {
    log_message("\0013ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!pixel_format_usable(info.PixelFormat)) {
    log_message("\0013ERROR: Invalid PixelFormat\n");
    return current;
  }
  return wanted;
}

// A negative format and a depth of 0 match anything. A request for 1024x768 with format -1 and
// depth 32 takes any 1024x768 mode of depth 32, whatever its format.
bool matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  const graphics_request_record &request = graphics_request;
  return info->HorizontalResolution == request.mode_or_width && info->VerticalResolution == request.height &&
         (request.format < 0 || request.format == info->PixelFormat) &&
         (request.depth == 0 || request.depth == mode_depth(info));
}

UINT32 mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *output) {
  const UINT32 current = output->Mode->Mode;
  // Tested before the search, so that a fitting current mode is kept even when a lower-numbered
  // mode fits as well.
  if (matches_resolution(output->Mode->Info))
    return current;
  const UINT32 count = output->Mode->MaxMode;
  for (UINT32 number = 0; number < count; ++number) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    // The order of the tests matters: info is filled only once query_mode has succeeded, so its
    // format may not be read earlier.
    if (number == current || !query_mode(output, number, &info) || !pixel_format_usable(info.PixelFormat))
      continue;
    if (matches_resolution(&info))
      return number;
  }
  log_message("\0013ERROR: Couldn't find requested mode\n");
  return current;
}

// The largest area wins; of equal areas the greater depth. On a tie the mode
// found first stays, and the current mode is found before all others.
UINT32 best_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *output) {
  const UINT32 current = output->Mode->Mode;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *current_info = output->Mode->Info;
  UINT32 best = current;
  UINT32 best_area = current_info->HorizontalResolution * current_info->VerticalResolution;
  UINT8 best_depth = mode_depth(current_info);
  const UINT32 count = output->Mode->MaxMode;
  for (UINT32 number = 0; number < count; ++number) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (number == current || !query_mode(output, number, &info) || !pixel_format_usable(info.PixelFormat))
      continue;
    const UINT32 area = info.HorizontalResolution * info.VerticalResolution;
    const UINT8 depth = mode_depth(&info);
    if (area < best_area)
      continue;
    // Smaller areas are gone by now, so a greater depth decides only between equal areas. From
    // 1024x768 (786432) at depth 32, a 1280x720 mode (921600) at depth 24 wins by area, then
    // another 1280x720 at depth 32 wins by depth.
    if (depth > best_depth || area > best_area) {
      best = number;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

} // namespace

UINT32 choose_graphics_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *output) {
  switch (graphics_request.kind) {
  case request_mode:
    return mode_by_number(output);
  case request_resolution:
    return mode_by_resolution(output);
  case request_auto:
    return best_mode(output);
  case request_list:
    // Listing only informs the user; after the key or the wait, the boot goes on in the current
    // mode.
    list_graphics_modes(output);
    return output->Mode->Mode;
  default:
    return output->Mode->Mode;
  }
}
