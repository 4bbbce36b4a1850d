// The boot decompressor's text output and its one way to fail.
#ifndef KELVO_BOOT_HALT_H
#define KELVO_BOOT_HALT_H

#include <stdint.h>

extern "C" {
// Takes every byte of the boot decompressor's text. Writes nothing here: the
// boot shows no text on either path, but every text passes through it.
void char_output_hook(uint8_t byte);
// Passes a NUL-terminated text to char_output_hook byte by byte.
void emit_text(const char *text);
// Emits "\n\n", the message and "\n\n -- System halted", then stops for ever.
[[noreturn]] void halt_with_message(const char *message);
// The division routines' handler for a zero divisor.
[[noreturn]] void trap_divide_by_zero();
}

#endif
