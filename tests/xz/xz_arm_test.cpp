// The decoder as the image builds it, run on ARM cores under QEMU (ARMv7 on
// virt, with the MMU off and then on; ARMv5TE and ARMv4 code on an ARM926),
// must give the host build's lines for the same cases; its heap use is the
// figure of the 32-bit build.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/arm_check/run_arm_program.h"
#include "tests/xz/arm/decode_report.h"

namespace {

std::vector<uint8_t> read_cases() {
  std::vector<uint8_t> data;
  FILE *f = fopen(KELVO_XZ_ARM_DIR "/xz_arm_cases.bin", "rb");
  if (f == nullptr)
    return data;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
    data.insert(data.end(), chunk, chunk + n);
  fclose(f);
  return data;
}

std::string report;
void append(const char *line) { report += line; }

std::string host_report() {
  const std::vector<uint8_t> cases = read_cases();
  EXPECT_FALSE(cases.empty());
  static uint8_t out[1 << 20];
  static uint8_t heap[64 * 1024];
  report = "decoder check\n";
  run_decode_cases(cases.data(), out, heap, sizeof heap, append);
  report += "end\n";
  return report;
}

std::string run_qemu(const std::string &machine, const std::string &cpu,
                     const std::string &program) {
  return run_arm_program(machine, cpu, program, "decoder check\n");
}

// The report without its heap lines, and the largest heap figure of them.
std::string without_heap(std::string text, unsigned long *heap) {
  for (size_t at; (at = text.find("heap ")) != std::string::npos;) {
    const size_t end = text.find('\n', at);
    const unsigned long figure = strtoul(text.substr(at + 5, end - at - 5).c_str(), nullptr, 16);
    *heap = figure > *heap ? figure : *heap;
    text = text.substr(0, at) + text.substr(end + 1);
  }
  return text;
}

// The ARMv7 build decodes the cases twice, the second time with the MMU on,
// where the boot allows unaligned word moves; the others once.
void check_on(const std::string &machine, const std::string &cpu, const std::string &arch,
              bool second_pass_with_words) {
  unsigned long host_heap = 0, arm_heap = 0;
  const std::string host = without_heap(host_report(), &host_heap);
  const std::string first_line = "decoder check\n";
  const std::string pass = host.substr(first_line.size(), host.size() - first_line.size() - 4);
  ASSERT_EQ(pass.substr(0, 20), "unaligned words 0000");
  std::string expected = first_line + pass;
  if (second_pass_with_words) {
    std::string words_pass = pass;
    words_pass.replace(0, 24, "unaligned words 00000001");
    expected += words_pass;
  }
  expected += "end\nexit 0\n";
  const std::string got = without_heap(
      run_qemu(machine, cpu, KELVO_XZ_ARM_DIR "/decode-check-" + arch + ".bin"), &arm_heap);
  EXPECT_EQ(got, expected);
  printf("%s build: decoder heap use %lu bytes (host build %lu)\n", arch.c_str(), arm_heap,
         host_heap);
  EXPECT_GT(arm_heap, 0u);
  EXPECT_LE(arm_heap, 28306u);
}

TEST(xz_on_arm, armv7_on_virt_gives_the_hosts_lines) {
  check_on("virt", "cortex-a15", "armv7-a", true);
}

TEST(xz_on_arm, armv5te_code_on_an_arm926_gives_the_hosts_lines) {
  check_on("versatilepb", "arm926", "armv5te", false);
}

TEST(xz_on_arm, armv4_code_on_an_arm926_gives_the_hosts_lines) {
  check_on("versatilepb", "arm926", "armv4", false);
}

} // namespace
