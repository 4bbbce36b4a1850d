// The benchmark's ARM program: the image's own build of the decoder and the
// boot's unpacking code, run under QEMU with the counting plugin. QEMU's
// generic loader puts the streams at streams_at, in records of the decoder
// check's cases file (decode_report.h): each [packed size][inflated size]
// and the packed bytes padded to four, ended by a packed size of all ones. Each stream is
// inflated to output_at between two calls of bench_mark, where the plugin
// reads its counter, and a line "stream <n> result <r> out <bytes> crc
// <CRC-32 of the output>" (hex) tells the host that the decode was sound.
// The ARMv7 build first turns the MMU on as the boot's cache-on routine
// does, so that the decoder takes the boot's word-wide match copies.
#include "boot/boot_globals.h"
#include "boot/host_support.h"
#include "boot/unpack.h"
#include "lib/xz/xz_internal.h"
#include "tests/xz/arm/decode_report.h"
#include "tests/xz/arm/flat_map.h"

extern "C" void semihost_write0(const char *text);

// Where the host's run puts the streams and wants the output, in the RAM of
// QEMU's virt machine (256 MiB from 0x40000000).
constexpr uintptr_t streams_at = 0x44000000;
constexpr uintptr_t output_at = 0x46000000;

namespace {
uint8_t heap[64 * 1024];
#if __ARM_ARCH >= 7
alignas(16384) uint32_t translation_table[4096];
#endif
void ignore_message(const char *) {}
} // namespace

// Kept out of line and alone: the plugin finds its first block by address.
extern "C" __attribute__((noinline)) void bench_mark() { asm volatile("" ::: "memory"); }

extern "C" void arm_main() {
  const uint8_t *record = reinterpret_cast<const uint8_t *>(streams_at);
  uint8_t *out = reinterpret_cast<uint8_t *>(output_at);
  char line[128];
#if __ARM_ARCH >= 7
  flat_map_on(translation_table);
#endif
  const uint8_t *in;
  uint32_t packed, inflated;
  for (uint32_t index = 0; decode_report_next(&record, &in, &packed, &inflated); ++index) {
    host_boot_reset(heap, sizeof heap);
    size_t written = 0;
    bench_mark();
    const int result =
        unpack_xz_buffer_bounded(in, packed, out, inflated, ignore_message, &written);
    bench_mark();
    const uint32_t crc = xz_crc32(crc32_byte_table, out, written, 0);
    char *p = decode_report_field(line, "stream ", index);
    p = decode_report_field(p, " result ", static_cast<uint32_t>(result));
    p = decode_report_field(p, " out ", static_cast<uint32_t>(written));
    p = decode_report_field(p, " crc ", crc);
    p = decode_report_text(p, "\n");
    *p = 0;
    semihost_write0(line);
  }
  semihost_write0("end\n");
}
