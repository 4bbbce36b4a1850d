/*
 * Filters a message by its level prefix, then formats it into a fixed stack buffer and writes it
 * to the console.
 */
#include "stub/log.h"

#include "stub/console.h"
#include "stub/format.h"
#include "stub/globals.h"

#include <stdarg.h>

int32_t log_message(const char *format, ...) {
  const char *text = format;
  if (text[0] == 0x01 && text[1] >= '0' && text[1] <= '7') {
    if (text[1] - '0' >= log_level)
      return 0;
    console_write_utf8("EFI stub: ");
    text += 2;
  } else if (text[0] == 0x01 && text[1] == 'c') {
    text += 2;
  }

  char buffer[256];
  va_list args;
  va_start(args, format);
  const uint32_t length = format_bounded(buffer, sizeof buffer, text, args);
  va_end(args);
  console_write_utf8(buffer);
  // A length of 255 still fits with its terminating zero; from 256 on the text was cut.
  if (length >= sizeof buffer) {
    console_write_utf8("[Message truncated]\n");
    return -1;
  }
  return static_cast<int32_t>(length);
}
