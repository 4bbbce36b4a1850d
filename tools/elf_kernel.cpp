/*
 * Flattens an ELF kernel into the bytes that would lie in memory from its lowest load address. The
 * program headers are checked and collected first, then the address range is measured, and only
 * then are the segments copied. raw and bss_size are set only once these checks have passed. The
 * ELF magic is not tested during extraction, so callers ask is_elf_file first.
 */
#include "tools/elf_kernel.h"

#include <algorithm>

#include "tools/file_io.h"

namespace {

uint16_t read_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct load_segment {
  uint32_t address;
  uint32_t offset;
  uint32_t file_size;
  uint32_t memory_size;
};

} // namespace

bool is_elf_file(const std::vector<uint8_t> &data) {
  return data.size() >= 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
}

bool extract_elf_kernel(const std::vector<uint8_t> &elf, std::vector<uint8_t> &raw,
                        uint64_t &bss_size, std::string &error) {
  if (elf.size() < 52 || elf[4] != 1 || elf[5] != 1) {
    error = "only 32-bit little-endian ELF kernels are supported";
    return false;
  }
  const uint32_t phoff = read_le32(&elf[28]);
  const uint16_t phentsize = read_le16(&elf[42]);
  const uint16_t phnum = read_le16(&elf[44]);
  // Comparing phoff first keeps the subtraction from wrapping, and the product is taken in 64
  // bits.
  if (phentsize < 32 || phoff > elf.size() || uint64_t(phnum) * phentsize > elf.size() - phoff) {
    error = "ELF program headers lie outside the file";
    return false;
  }
  std::vector<load_segment> segments;
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint8_t *ph = &elf[phoff + size_t(i) * phentsize];
    if (read_le32(ph) != 1 /* PT_LOAD */ || read_le32(ph + 20) == 0)
      continue;
    // Offset 12 is the physical address, so the image is laid out by that and not by the virtual
    // address.
    load_segment s{read_le32(ph + 12), read_le32(ph + 4), read_le32(ph + 16), read_le32(ph + 20)};
    if (s.file_size > s.memory_size || s.offset > elf.size() || s.file_size > elf.size() - s.offset) {
      error = "an ELF load segment lies outside the file";
      return false;
    }
    segments.push_back(s);
  }
  if (segments.empty()) {
    error = "the ELF file has no loadable contents";
    return false;
  }
  // Sums are 64-bit because address plus size can pass 2^32. Segments at 0x8000 (0x100 bytes in
  // file and memory) and 0x8200 (0x80 in file, 0x180 in memory) give 0x280 raw bytes and a
  // bss_size of 0x100.
  uint64_t base = UINT64_MAX, file_end = 0, memory_end = 0;
  for (const load_segment &s : segments) {
    base = std::min<uint64_t>(base, s.address);
    if (s.file_size > 0)
      file_end = std::max<uint64_t>(file_end, uint64_t(s.address) + s.file_size);
    memory_end = std::max<uint64_t>(memory_end, uint64_t(s.address) + s.memory_size);
  }
  if (file_end <= base) {
    error = "the ELF file has no file-backed loadable contents";
    return false;
  }
  raw.assign(file_end - base, 0);
  for (const load_segment &s : segments)
    std::copy_n(&elf[s.offset], s.file_size, raw.begin() + (s.address - base));
  bss_size = memory_end - file_end;
  return true;
}
