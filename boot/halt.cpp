// Uses no global and reaches its texts relative to the program counter, so it
// works at any time: before the GOT fix-up and inside the EFI stub as well.
#include "boot/halt.h"

extern "C" __attribute__((noinline)) void char_output_hook(uint8_t byte) {
  // Nothing is connected. The empty asm keeps the call from being folded
  // away, so a debugger can watch the boot's text here.
  asm volatile("" : : "r"(byte));
}

extern "C" void emit_text(const char *text) {
  for (; *text != '\0'; ++text)
    char_output_hook(static_cast<uint8_t>(*text));
}

extern "C" void halt_with_message(const char *message) {
  emit_text("\n\n");
  emit_text(message);
  emit_text("\n\n -- System halted");
  for (;;)
    asm volatile("");
}

extern "C" void trap_divide_by_zero() { halt_with_message("Attempting division by 0!"); }
