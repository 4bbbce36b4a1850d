// The formatter's ARM check: the cases of format_cases.inc formatted by the
// image's own build of the formatter, in the target's calling convention,
// printed over semihosting for the host test to compare with its own run.
#include "stub/format.h"
#include "stub/uefi.h"
#include "tests/stub/arm/format_report.h"

extern "C" void semihost_write0(const char *text);

namespace {

const CHAR16 units_mixed[] = {0x41, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0x42, 0};
const CHAR16 units_lone_high[] = {0xD800, 0x41, 0};
const CHAR16 units_lone_low[] = {0xDC00, 0x41, 0};

void report(char kind, uint32_t index, uint32_t length, const char *bytes, uint32_t count) {
  char line[600];
  semihost_write0(format_report_line(line, kind, index, length, bytes, count));
}

// The first variable argument lands at the start of the stack area, which
// the calling convention aligns to 8 bytes: a 64-bit argument after one
// 32-bit slot then skips a slot.
uint32_t format_after_four(char *buffer, uint32_t size, const char *format, uint32_t unused, ...) {
  va_list args;
  va_start(args, unused);
  const uint32_t length = format_bounded(buffer, size, format, args);
  va_end(args);
  return length;
}

} // namespace

extern "C" void arm_main() {
  semihost_write0("formatter check\n");
  uint32_t index = 0;
  char whole[512];
  char small[6];
#define FORMAT_CASE(...)                                                                  \
  {                                                                                       \
    const uint32_t length = format_into(whole, sizeof whole, __VA_ARGS__);                \
    report('F', index, length, whole, length < sizeof whole ? length : sizeof whole - 1); \
    for (char &c : small)                                                                 \
      c = 0x7E;                                                                           \
    report('B', index, format_into(small, sizeof small, __VA_ARGS__), small, sizeof small); \
    ++index;                                                                              \
  }
#include "tests/stub/arm/format_cases.inc"
#undef FORMAT_CASE
  // The slots 5, 9, 1, 0 with the first at a multiple of 8: "5 1".
  const uint32_t length = format_after_four(whole, sizeof whole, "%d %lld", 0, 5, 9, 1, 0);
  report('S', 0, length, whole, length);
  // The same for %llc, whose pair holds the character 'A' in its low word.
  const uint32_t character = format_after_four(whole, sizeof whole, "%d %llc", 0, 5, 9, 0x41, 0);
  report('S', 1, character, whole, character);
  semihost_write0("end\n");
}
