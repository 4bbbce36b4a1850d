// The decoder's ARM check: the cases decoded by the image's own build of the
// decoder, heap and unpacking code, with the boot's globals reached through
// a GOT as in the image, the lines printed over semihosting for the host
// test to compare with its own run. The ARMv7 build runs the cases a second
// time with the MMU on, as the boot's cache-on routine leaves an ARMv7
// core, where the boot lets the decoder move words at any alignment.
#include "tests/xz/arm/decode_report.h"
#include "tests/xz/arm/flat_map.h"

extern "C" void semihost_write0(const char *text);
extern "C" const uint8_t xz_arm_cases[];

namespace {

// Far more output room than any case has, and the boot's 64 KiB heap. Both
// are zero-initialised data, which the loader leaves zero.
constexpr size_t out_capacity = 1 << 20;
uint8_t out_buffer[out_capacity];
uint8_t heap[64 * 1024];
#if __ARM_ARCH >= 7
alignas(16384) uint32_t translation_table[4096];
#endif

} // namespace

extern "C" void arm_main() {
  semihost_write0("decoder check\n");
  run_decode_cases(xz_arm_cases, out_buffer, heap, sizeof heap, semihost_write0);
#if __ARM_ARCH >= 7
  flat_map_on(translation_table);
  run_decode_cases(xz_arm_cases, out_buffer, heap, sizeof heap, semihost_write0);
#endif
  semihost_write0("end\n");
}
