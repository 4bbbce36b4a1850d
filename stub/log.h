// The stub's logger. A format may begin with the byte 0x01 and a level digit
// '0' to '7' ('3' error, '4' warning, '6' information, '7' debug): such a
// message shows only when its digit is below log_level, after "EFI stub: ".
// 0x01 and 'c' marks a continuation, always shown, without the prefix; any
// other text shows whole. Returns 0 when nothing is shown, the formatted
// length (up to 255), or -1 when the text was cut to 255 bytes.
#ifndef KELVO_STUB_LOG_H
#define KELVO_STUB_LOG_H

#include <stdint.h>

int32_t log_message(const char *format, ...);

#endif
