// Text to and keys from the firmware's console.
#ifndef KELVO_STUB_CONSOLE_H
#define KELVO_STUB_CONSOLE_H

#include "stub/uefi.h"

// Writes UTF-8 text to ConOut, decoded to UTF-16 with a carriage return
// before every line feed; invalid sequences show byte by byte, as Latin-1.
// Console errors are ignored.
void console_write_utf8(const char *text);

// ConOut's OutputString on the text, unchanged; returns its status.
EFI_STATUS console_write_utf16(const CHAR16 *text);

// Waits for a key stroke for at most the given time. EFI_SUCCESS with the
// key stored, EFI_TIMEOUT when the time ran out first, EFI_UNSUPPORTED
// without ConIn, or the status of a failed firmware call.
EFI_STATUS read_key_with_timeout(uint32_t microseconds, EFI_INPUT_KEY *key);

#endif
