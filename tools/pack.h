#ifndef KELVO_TOOLS_PACK_H
#define KELVO_TOOLS_PACK_H

#include <cstdint>
#include <string>
#include <vector>

// The dictionary size code of the packed kernel: 0x1A (32 MiB), or the
// smallest code whose dictionary covers the whole kernel when that is smaller.
unsigned dictionary_code_for(uint64_t kernel_size);
uint32_t dictionary_size_of_code(unsigned code);
// One XZ stream (CRC-32 check, ARM branch filter then LZMA2) followed by the
// inflated size as a little-endian word; checked by decoding it as the boot does.
bool pack_kernel(const std::vector<uint8_t> &kernel, std::vector<uint8_t> &packed,
                 std::string &error);

int run_pack(int argc, char **argv);

#endif
