// Inflating the packed kernel to its output address.
#ifndef KELVO_BOOT_UNPACK_H
#define KELVO_BOOT_UNPACK_H

#include <stddef.h>
#include <stdint.h>

#include "lib/xz/xz.h"

typedef void (*unpack_error_callback)(const char *message);

extern "C" {
// Inflates the packed kernel to output, with no more room than its size
// word gives; returns only on success.
void unpack_kernel_image(uintptr_t output, uintptr_t heap_start, uintptr_t heap_end,
                         uint32_t machine);
// Decodes one XZ stream with no output limit: 0, or -1 after one message
// has gone to the callback.
int unpack_xz_buffer(const uint8_t *input, uint32_t input_length, uint8_t *output,
                     unpack_error_callback on_error);
}

// The same with a real output size (the boot's bound, tools and tests); the
// inflated length goes to *written when the decode succeeds.
int unpack_xz_buffer_bounded(const uint8_t *input, size_t input_length, uint8_t *output,
                             size_t output_size, unpack_error_callback on_error,
                             size_t *written);
// The inflated size word that ends the packed kernel [packed_start,
// packed_end), or 0 when the range is shorter than the word.
uint32_t read_inflated_size_word(const uint8_t *packed_start, const uint8_t *packed_end);
// The packed kernel (the stream and the size word behind it) inflated to
// output with no more room than the size word gives: 0, or -1 after one
// message has gone to the callback.
int unpack_packed_kernel(const uint8_t *packed_start, const uint8_t *packed_end,
                         uint8_t *output, unpack_error_callback on_error);
// The boot's message for an outcome of xz_dec_run, or null for success.
const char *unpack_outcome_message(int result);
// Fills crc32_byte_table (through the GOT) with the reflected IEEE CRC-32 table.
void fill_crc32_byte_table();
// What the boot lends the XZ decoder: heap_alloc, heap_release,
// crc32_byte_table (reached through the GOT), and whether the output takes
// unaligned word accesses.
xz_hooks unpack_xz_hooks();
// True on an ARMv7 build running with the MMU on and alignment checks off
// (SCTLR, or HSCTLR in HYP mode); false elsewhere, the host included.
bool unaligned_words_allowed();

#endif
