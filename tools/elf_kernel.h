// A kernel given as a 32-bit little-endian ELF file: its loadable contents as
// one raw image, and the zero-initialised memory beyond them.
#ifndef KELVO_TOOLS_ELF_KERNEL_H
#define KELVO_TOOLS_ELF_KERNEL_H

#include <cstdint>
#include <string>
#include <vector>

bool is_elf_file(const std::vector<uint8_t> &data);
// The bytes from the lowest loadable address to the end of the file-backed
// contents (gaps zero), and the bytes of memory the segments occupy beyond that.
bool extract_elf_kernel(const std::vector<uint8_t> &elf, std::vector<uint8_t> &raw,
                        uint64_t &bss_size, std::string &error);

#endif
