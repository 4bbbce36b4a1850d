#include "tests/arm_check/run_arm_program.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

// The tree this file lies in (the build compiles it by its absolute path),
// unless KELVO_SOURCE_DIR names another.
std::string source_dir() {
  const char *env = getenv("KELVO_SOURCE_DIR");
  if (env != nullptr && *env != '\0')
    return env;
  const std::string self = __FILE__;
  const std::string tail = "/tests/arm_check/run_arm_program.cpp";
  if (self.size() > tail.size() && self.compare(self.size() - tail.size(), tail.size(), tail) == 0)
    return self.substr(0, self.size() - tail.size());
  return ".";
}

}  // namespace

std::string run_arm_program(const std::string &machine, const std::string &cpu,
                            const std::string &program, const std::string &first_line) {
  // QEMU is started only through the harness, which runs its private copy.
  const std::string command = "QEMU_AUDIO_DRV=none timeout 60 /usr/bin/python3 " + source_dir() +
                              "/tests/qemu/harness.py exec -M " + machine + " -cpu " + cpu +
                              " -m 64 -nographic -monitor none -serial none -nic none -no-reboot"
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
