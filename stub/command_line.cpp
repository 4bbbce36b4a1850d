// The load options are counted first and converted second, so that the line
// is allocated once at its exact size.
#include "stub/command_line.h"

#include "lib/char_class.h"
#include "stub/firmware.h"
#include "stub/format.h"
#include "stub/log.h"

static bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
static bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The UTF-8 bytes the line will take: up to a NUL or line-feed unit or the
// end of the units, cut just before the last unquoted ASCII white space
// when the text reaches the limit (and to nothing when there is none).
static uint32_t count_line_bytes(const CHAR16 *units, uint32_t unit_count) {
  uint32_t count = 0;
  uint32_t cut = 0;
  bool quoted = false;
  for (uint32_t i = 0; i < unit_count;) {
    const uint32_t unit = units[i];
    if (unit == 0 || unit == '\n')
      break;
    if (unit < 0x80) {
      if (unit == '"')
        quoted = !quoted;
      else if (!quoted && char_is_whitespace(static_cast<uint8_t>(unit)))
        cut = count;
      count += 1;
      i += 1;
    } else if (unit < 0x800) {
      count += 2;
      i += 1;
    } else if (!is_high_surrogate(unit)) {
      count += 3; // a lone low surrogate becomes U+FFFD
      i += 1;
    } else if (i + 1 == unit_count) {
      break; // a high surrogate with nothing after it is dropped
    } else if (is_low_surrogate(units[i + 1])) {
      count += 4;
      i += 2;
    } else {
      count += 3; // U+FFFD, and the next unit on its own
      i += 1;
    }
    if (count >= command_line_limit) {
      count = cut;
      log_message("\0013ERROR: Command line is too long: truncated to %d bytes\n", count);
      break;
    }
  }
  return count;
}

char *load_options_to_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, int32_t *size_out) {
  const CHAR16 *options = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
  const uint32_t unit_count = loaded_image->LoadOptionsSize / 2;
  const uint32_t count = options != nullptr && unit_count != 0 ? count_line_bytes(options, unit_count) : 0;

  VOID *line;
  if (EFI_ERROR(boot_services()->AllocatePool(EfiLoaderData, count + 1, &line)))
    return nullptr;
  // The precision stops the conversion at the counted bytes, before the NUL
  // or line feed or the end of the units, so nothing beyond is read.
  format_into(static_cast<char *>(line), count + 1, "%.*ls", count, options);
  *size_out = static_cast<int32_t>(count + 1);
  return static_cast<char *>(line);
}
