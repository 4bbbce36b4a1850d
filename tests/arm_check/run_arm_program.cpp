#include "tests/arm_check/run_arm_program.h"

#include <stdio.h>

std::string run_arm_program(const std::string &machine, const std::string &cpu,
                            const std::string &program, const std::string &first_line) {
  const std::string command = "QEMU_AUDIO_DRV=none timeout 60 qemu-system-arm -M " + machine +
                              " -cpu " + cpu +
                              " -m 64 -nographic -monitor none -serial none -no-reboot"
                              " -semihosting-config enable=on,target=native -kernel " +
                              program + " 2>&1; echo \"exit $?\"";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return "cannot run qemu";
  std::string output;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
    output.append(chunk, got);
  pclose(pipe);
  const size_t start = output.find(first_line);
  return start == std::string::npos ? output : output.substr(start);
}
