/*
 * Prints a line for each mode the firmware can describe, then holds the list on screen until a key
 * is pressed or the wait ends. It changes no mode.
 */
#include "stub/console.h"
#include "stub/firmware.h"
#include "stub/graphics_output.h"
#include "stub/log.h"

namespace {

// One array of characters, not of pointers: the stub holds no absolute
// addresses in its data.
const char format_words[5][4] = {"rgb", "bgr", "", "blt", "xxx"};

// The range check keeps the index inside the table for any number the firmware reports, negative
// ones included; those outside get "xxx".
const char *format_word(INT32 pixel_format) {
  if (pixel_format >= PixelRedGreenBlueReserved8BitPerColor && pixel_format <= PixelBltOnly)
    return format_words[pixel_format];
  return format_words[4];
}

const UINT32 key_wait_microseconds = 10000000;

} // namespace

void list_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *output) {
  const UINT32 count = output->Mode->MaxMode;
  const UINT32 current = output->Mode->Mode;
  log_message("Available graphics modes are 0-%u\n", count - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (UINT32 number = 0; number < count; ++number) {
    UINTN size;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info;
    if (EFI_ERROR(output->QueryMode(output, number, &size, &info)))
      continue;
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode = *info;
    boot_services()->FreePool(info);
    // Only a bit-mask mode shows its depth, in place of its empty format word: "1024x768-32"
    // against "1024x768-rgb". For the others depth is 0, which by the usual printf rule prints no
    // digits at precision 0.
    const UINT8 depth = mode.PixelFormat == PixelBitMask ? mode_depth(&mode) : 0;
    log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", number, number == current ? '*' : ' ',
                pixel_format_usable(mode.PixelFormat) ? ' ' : '-', mode.HorizontalResolution,
                mode.VerticalResolution, format_word(mode.PixelFormat), depth);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key;
  const EFI_STATUS status = read_key_with_timeout(key_wait_microseconds, &key);
  // A timeout is a normal end of the wait. Any other failure, such as a missing console input, may
  // return at once, so Stall keeps the list readable for the same time.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    log_message("\0013ERROR: Unable to read key, continuing in 10 seconds\n");
    boot_services()->Stall(key_wait_microseconds);
  }
}
