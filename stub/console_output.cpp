#include "stub/console.h"
#include "stub/globals.h"

EFI_STATUS console_write_utf16(const CHAR16 *text) {
  // A firmware may start the image without a console; the boot goes on
  // silently then.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = system_table_ptr->ConOut;
  if (out == nullptr)
    return EFI_UNSUPPORTED;
  return out->OutputString(out, const_cast<CHAR16 *>(text));
}

static uint32_t leading_ones(uint8_t byte) {
  uint32_t count = 0;
  for (; (byte & 0x80) != 0; byte = static_cast<uint8_t>(byte << 1))
    ++count;
  return count;
}

// Decodes the UTF-8 sequence of `length` bytes at text into *value; false
// when it is not a valid, shortest-form encoding of a character. Stops at
// the first byte that is no continuation byte, so never reads past the
// text's zero byte.
static bool decode_utf8_sequence(const uint8_t *text, uint32_t length, uint32_t *value) {
  uint32_t code_point = text[0] & (0x7Fu >> length);
  for (uint32_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80)
      return false;
    code_point = (code_point << 6) | (text[i] & 0x3Fu);
  }
  const uint32_t shortest_from = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (code_point < shortest_from || code_point >= 0x110000 ||
      (code_point >= 0xD800 && code_point <= 0xDFFF))
    return false;
  *value = code_point;
  return true;
}

void console_write_utf8(const char *text) {
  // Chunks of at most 127 units and their terminating 0: a chunk is written
  // once it holds more than 125, and one character adds at most two units.
  CHAR16 chunk[130];
  uint32_t count = 0;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
  while (*p != 0) {
    const uint8_t byte = *p;
    if (byte == '\n')
      chunk[count++] = '\r';
    const uint32_t ones = leading_ones(byte);
    uint32_t code_point;
    if (ones >= 2 && ones <= 4 && decode_utf8_sequence(p, ones, &code_point)) {
      if (code_point < 0x10000) {
        chunk[count++] = static_cast<CHAR16>(code_point);
      } else {
        chunk[count++] = static_cast<CHAR16>(0xD800 + ((code_point - 0x10000) >> 10));
        chunk[count++] = static_cast<CHAR16>(0xDC00 + (code_point & 0x3FF));
      }
      p += ones;
    } else {
      // ASCII, a stray continuation byte, 0xF8-0xFF or a rejected lead byte:
      // the unit of the same value, and the next byte is judged afresh.
      chunk[count++] = byte;
      ++p;
    }
    if (count > 125 || *p == 0) {
      chunk[count] = 0;
      console_write_utf16(chunk);
      count = 0;
    }
  }
}
