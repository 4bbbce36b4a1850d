// The image's own XZ decoder: one XZ stream decoded in a single call, straight
// into its output buffer, which also serves as the LZMA2 dictionary. Accepted:
// check none or CRC-32; LZMA2 alone or after the ARM branch-conversion filter.
// Its working memory (two fixed blocks) and its CRC-32 table come from the
// caller through xz_hooks, so the library needs nothing from outside itself.
#ifndef KELVO_LIB_XZ_H
#define KELVO_LIB_XZ_H

#include <stddef.h>
#include <stdint.h>

// Outcomes of xz_dec_run. The numbers are part of the interface: the boot maps
// them to its messages.
enum xz_result : int {
  xz_result_ok = 0,                // more input or output needed (never in single call)
  xz_result_stream_end = 1,        // footer reached, every check passed
  xz_result_unsupported_check = 2, // not produced in this configuration
  xz_result_out_of_memory = 3,     // an allocation failed
  xz_result_memory_limit = 4,      // not produced in single call
  xz_result_bad_magic = 5,         // input does not start with the stream magic
  xz_result_unsupported = 6,       // a check, filter, flag or property refused here
  xz_result_corrupt = 7,           // CRC mismatch, bad header, index or footer, truncated input
  xz_result_stopped_early = 8,     // stopped before the footer with input left (e.g. output full)
};

// The buffer record: six 32-bit fields in the image.
struct xz_buffer {
  const uint8_t *in;
  size_t in_pos;
  size_t in_size;
  uint8_t *out;
  size_t out_pos;
  size_t out_size; // room at out; the boot passes all ones (no limit)
};

// What the caller lends the decoder, kept in it until xz_dec_end.
struct xz_hooks {
  // A 4-byte aligned block of size bytes, or null.
  void *(*alloc)(int32_t size);
  // Gives back one block that alloc handed out; never called with null.
  void (*release)(void *block);
  // The 256 entries of the reflected IEEE CRC-32 table, filled before
  // xz_dec_run and left unchanged while the decoder lives.
  const uint32_t *crc32_table;
  // True when the output may be read and written a word at a time at any
  // alignment (an ARMv7 core with its MMU on and alignment checks off, the
  // output in normal memory). Only the ARMv7 build reads it; the others
  // move bytes.
  bool unaligned_words;
};

struct xz_decoder;

// Mode 0 is single-call decoding, the only mode; the dictionary limit is not
// used in that mode. Null when alloc could not give the decoder its blocks.
xz_decoder *xz_dec_init(uint32_t mode, uint32_t dictionary_limit, const xz_hooks *hooks);
// Decodes the whole stream in one call.
xz_result xz_dec_run(xz_decoder *decoder, xz_buffer *buffer);
// Gives every block of the decoder back through the release hook.
void xz_dec_end(xz_decoder *decoder);

#endif
