// Runs a bare-metal ARM test program under QEMU and returns what it wrote
// through semihosting, from its first line on.
#ifndef KELVO_TESTS_RUN_ARM_PROGRAM_H
#define KELVO_TESTS_RUN_ARM_PROGRAM_H

#include <string>

// first_line: the line the program's output begins with; QEMU may print
// something of its own before it. The text ends with "exit <status>".
std::string run_arm_program(const std::string &machine, const std::string &cpu,
                            const std::string &program, const std::string &first_line);

#endif
