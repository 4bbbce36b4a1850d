// The formatter as the image builds it, run on ARM cores under QEMU (ARMv7
// on virt, ARMv4 code on an ARM926), against the same cases run here.
#include "stub/format.h"
#include "stub/uefi.h"
#include "tests/stub/arm/format_report.h"

#include <gtest/gtest.h>

#include "tests/arm_check/run_arm_program.h"

#include <cstdio>
#include <string>

namespace {

// Encoded as UTF-8 the units take 1, 2, 3, 4 and 1 bytes: the surrogate pair 0xD83D 0xDE00 is one
// code point, U+1F600.
const CHAR16 units_mixed[] = {0x41, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0x42, 0};
// A high surrogate with no low one after it, so it forms no code point; the plain unit behind it
// must not be taken for its partner.
const CHAR16 units_lone_high[] = {0xD800, 0x41, 0};
const CHAR16 units_lone_low[] = {0xDC00, 0x41, 0};

// Builds the expected report in the order of the case list. The comparison is on the whole text,
// so the index on each line shows which case differs.
std::string host_report() {
  std::string text = "formatter check\n";
  uint32_t index = 0;
  char whole[512];
  char small[6];
  char line[600];
// Formats each case twice, so its arguments must have no side effects. F reports the text, cut to
// 511 characters if longer. B reports all six bytes of the small buffer, refilled with 0x7E each
// time so that bytes left unwritten show too.
#define FORMAT_CASE(...)                                                                              \
  {                                                                                                   \
    const uint32_t length = format_into(whole, sizeof whole, __VA_ARGS__);                            \
    text += format_report_line(line, 'F', index, length, whole,                                       \
                               length < sizeof whole ? length : sizeof whole - 1);                    \
    for (char &c : small)                                                                             \
      c = 0x7E;                                                                                       \
    text += format_report_line(line, 'B', index, format_into(small, sizeof small, __VA_ARGS__), small, \
                               sizeof small);                                                         \
    ++index;                                                                                          \
  }
#include "tests/stub/arm/format_cases.inc"
#undef FORMAT_CASE
  // Fixed texts of three characters, not results of format_into on this side.
  text += format_report_line(line, 'S', 0, 3, "5 1", 3);
  text += format_report_line(line, 'S', 1, 3, "5 A", 3);
  text += "end\n";
  return text;
}

std::string run_qemu(const std::string &machine, const std::string &cpu, const std::string &program) {
  return run_arm_program(machine, cpu, program, "formatter check\n");
}

} // namespace

// The trailing exit line is added here and is not part of host_report, so the run must also end
// with status 0 to match.
TEST(FormatOnArm, Armv7OnVirtGivesTheHostsTexts) {
  EXPECT_EQ(run_qemu("virt", "cortex-a15", KELVO_STUB_ARM_DIR "/format-check-armv7-a.bin"),
            host_report() + "exit 0\n");
}

TEST(FormatOnArm, Armv4CodeOnAnArm926GivesTheHostsTexts) {
  EXPECT_EQ(run_qemu("versatilepb", "arm926", KELVO_STUB_ARM_DIR "/format-check-armv4.bin"),
            host_report() + "exit 0\n");
}
