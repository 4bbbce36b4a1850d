// The unpacking driver. It runs after the GOT fix-up and the BSS clearing and
// reaches its globals through the GOT only.
#include "boot/unpack.h"

#include "boot/got.h"
#include "boot/halt.h"
#include "boot/heap.h"
#include "lib/xz/xz.h"

void fill_crc32_byte_table() {
  uint32_t *table = got_item<uint32_t>(got_crc32_byte_table);
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit)
      value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    table[i] = value;
  }
}

namespace {
constexpr size_t unaligned_output_limit = 0x0F000000; // 240 MiB
} // namespace

bool unaligned_words_allowed() {
#if defined(KELVO_ARM) && __ARM_ARCH >= 7
  // The unpacking runs in SVC mode, or in HYP mode where HSCTLR governs.
  // With the translation on, the output lies in memory that the boot's flat
  // map or the firmware maps as normal memory, where ARMv7 takes unaligned
  // word accesses unless the A bit asks for alignment faults.
  uint32_t cpsr, control;
  asm volatile("mrs %0, cpsr" : "=r"(cpsr));
  if ((cpsr & 0x1F) == 0x1A)
    asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(control));
  else
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(control));
  return (control & 3) == 1; // M set, A clear
#else
  return false;
#endif
}

xz_hooks unpack_xz_hooks() {
  xz_hooks hooks;
  hooks.alloc = heap_alloc;
  hooks.release = heap_release;
  hooks.crc32_table = got_item<const uint32_t>(got_crc32_byte_table);
  hooks.unaligned_words = unaligned_words_allowed();
  return hooks;
}

const char *unpack_outcome_message(int result) {
  // A switch, not a table of pointers: the image may hold no absolute address.
  switch (result) {
  case xz_result_stream_end:
    return nullptr;
  case xz_result_out_of_memory:
    return "XZ decompressor ran out of memory";
  case xz_result_bad_magic:
    return "Input is not in the XZ format (wrong magic bytes)";
  case xz_result_unsupported:
    return "Input was encoded with settings that are not supported by this XZ decoder";
  case xz_result_corrupt:
  case xz_result_stopped_early:
    return "XZ-compressed data is corrupt";
  default:
    return "Bug in the XZ decompressor";
  }
}

int unpack_xz_buffer_bounded(const uint8_t *input, size_t input_length, uint8_t *output,
                             size_t output_size, unpack_error_callback on_error,
                             size_t *written) {
  fill_crc32_byte_table();
  xz_hooks hooks = unpack_xz_hooks();
  // The classic boot's flat map makes normal memory of 256 MiB from just
  // below the output address; beyond, strongly-ordered memory takes no
  // unaligned access. An output that may run further (or whose room is not
  // known) gets byte moves.
  if (output_size > unaligned_output_limit)
    hooks.unaligned_words = false;
  xz_decoder *decoder = xz_dec_init(0, 0, &hooks);
  if (decoder == nullptr) {
    on_error("XZ decompressor ran out of memory");
    return -1;
  }
  xz_buffer buffer;
  buffer.in = input;
  buffer.in_pos = 0;
  buffer.in_size = input_length;
  buffer.out = output;
  buffer.out_pos = 0;
  buffer.out_size = output_size;
  const int result = xz_dec_run(decoder, &buffer);
  xz_dec_end(decoder);
  const char *message = unpack_outcome_message(result);
  if (message != nullptr) {
    on_error(message);
    return -1;
  }
  if (written != nullptr)
    *written = buffer.out_pos;
  return 0;
}

extern "C" int unpack_xz_buffer(const uint8_t *input, uint32_t input_length, uint8_t *output,
                                unpack_error_callback on_error) {
  return unpack_xz_buffer_bounded(input, input_length, output, static_cast<size_t>(0xFFFFFFFFu),
                                  on_error, nullptr);
}

uint32_t read_inflated_size_word(const uint8_t *packed_start, const uint8_t *packed_end) {
  if (packed_end - packed_start < 4)
    return 0;
  // Byte by byte: the word need not be 4-byte aligned.
  const uint8_t *p = packed_end - 4;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int unpack_packed_kernel(const uint8_t *packed_start, const uint8_t *packed_end,
                         uint8_t *output, unpack_error_callback on_error) {
  // The room behind the output address is what the boot made for the
  // inflated size and no more (the moved image lies just above it): a stream
  // that inflates further is corrupt and must stop before it writes there.
  const uint32_t inflated_size = read_inflated_size_word(packed_start, packed_end);
  return unpack_xz_buffer_bounded(packed_start, static_cast<size_t>(packed_end - packed_start),
                                  output, inflated_size, on_error, nullptr);
}

extern "C" void unpack_kernel_image(uintptr_t output, uintptr_t heap_start, uintptr_t heap_end,
                                    uint32_t machine) {
  *got_item<uintptr_t>(got_output_address) = output;
  *got_item<uintptr_t>(got_heap_base) = heap_start;
  *got_item<uintptr_t>(got_heap_limit) = heap_end;
  *got_item<uint32_t>(got_machine_number) = machine;
  emit_text("Uncompressing Kelvo...");
  const uint8_t *start = got_item<const uint8_t>(got_packed_kernel_start);
  const uint8_t *end = got_item<const uint8_t>(got_packed_kernel_end);
  auto on_error = reinterpret_cast<unpack_error_callback>(GOT[got_halt_with_message]);
  if (unpack_packed_kernel(start, end, reinterpret_cast<uint8_t *>(output), on_error) != 0)
    halt_with_message("decompressor returned an error");
  emit_text(" done, booting the kernel.\n");
}
