#ifndef KELVO_TOOLS_UNPACK_H
#define KELVO_TOOLS_UNPACK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Decodes with the boot's own driver: one call, a 64 KiB bump heap, at most
// output_limit bytes (which cost memory only as far as the stream inflates).
// On failure message holds the boot's message, and output is empty.
bool unpack_as_boot(const uint8_t *input, size_t length, size_t output_limit,
                    std::vector<uint8_t> &output, std::string &message);

int run_unpack(int argc, char **argv);

#endif
