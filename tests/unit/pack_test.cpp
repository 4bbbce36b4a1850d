// The host packer: dictionary choice, the stream it writes, ELF kernels.
#include "tools/pack.h"

#include <gtest/gtest.h>

#include <lzma.h>

#include <cstring>

#include "tools/elf_kernel.h"
#include "tools/file_io.h"
#include "tools/image_file.h"
#include "tools/unpack.h"

namespace {

std::vector<uint8_t> sample_kernel(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Mostly compressible, with BL-like words for the branch filter.
    data[i] = (i % 4 == 3) ? 0xEB : static_cast<uint8_t>((x >> 16) & 0x0F);
  }
  return data;
}

TEST(Pack, DictionaryCodeCoversTheKernelUpTo32MiB) {
  struct {
    uint64_t size;
    unsigned code;
  } const cases[] = {
      {1, 0},           {4096, 0},        {4097, 1},         {6144, 1},
      {6145, 2},        {1u << 20, 16},   {(1u << 20) + 1, 17}, {3176512, 20},
      {32u << 20, 26},  {(32u << 20) + 1, 26}, {1ull << 32, 26},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(dictionary_code_for(c.size), c.code) << c.size;
    EXPECT_GE(uint64_t(dictionary_size_of_code(c.code)), std::min<uint64_t>(c.size, 32u << 20));
  }
  EXPECT_EQ(dictionary_size_of_code(0x1A), 32u << 20);
}

TEST(Pack, WritesOneCrc32StreamWithTheArmFilterThenTheSizeWord) {
  const std::vector<uint8_t> kernel = sample_kernel(200000);
  std::vector<uint8_t> packed;
  std::string error;
  ASSERT_TRUE(pack_kernel(kernel, packed, error)) << error;
  ASSERT_GT(packed.size(), 4u);
  EXPECT_EQ(read_le32(&packed[packed.size() - 4]), kernel.size());
  // Stream flags: check type 1 (CRC-32).
  EXPECT_EQ(0, std::memcmp(packed.data(), "\xFD" "7zXZ\0", 6));
  EXPECT_EQ(packed[6], 0);
  EXPECT_EQ(packed[7], 1);
  // One block whose header lists two filters: ARM (0x07, no properties),
  // then LZMA2 (0x21) with the dictionary code.
  const uint8_t *block = &packed[12];
  const uint8_t flags = block[1];
  EXPECT_EQ(flags & 0x03, 1) << "two filters";
  size_t pos = 2;
  auto skip_number = [&] {
    while (block[pos++] & 0x80) {
    }
  };
  if (flags & 0x40)
    skip_number(); // compressed size
  if (flags & 0x80)
    skip_number(); // uncompressed size
  const uint8_t expected[] = {0x07, 0x00, 0x21, 0x01,
                              uint8_t(dictionary_code_for(kernel.size()))};
  EXPECT_EQ(0, std::memcmp(block + pos, expected, sizeof expected));
  size_t length = 0;
  uint64_t uncompressed = 0;
  ASSERT_TRUE(xz_stream_extent(packed.data(), packed.size() - 4, length, uncompressed));
  EXPECT_EQ(length, packed.size() - 4);
  EXPECT_EQ(uncompressed, kernel.size());
  // liblzma reads it back to the kernel.
  std::vector<uint8_t> out(kernel.size());
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  ASSERT_EQ(lzma_stream_buffer_decode(&memlimit, 0, nullptr, packed.data(), &in_pos,
                                      packed.size() - 4, out.data(), &out_pos, out.size()),
            LZMA_OK);
  EXPECT_EQ(out, kernel);
}

TEST(Pack, RefusesAnEmptyKernel) {
  std::vector<uint8_t> packed;
  std::string error;
  EXPECT_FALSE(pack_kernel({}, packed, error));
  EXPECT_EQ(error, "the kernel is empty");
}

TEST(Pack, UnpackAsBootReportsTheBootsMessage) {
  std::vector<uint8_t> packed;
  std::string error;
  ASSERT_TRUE(pack_kernel(sample_kernel(5000), packed, error)) << error;
  packed[packed.size() / 2] ^= 0x10;
  std::vector<uint8_t> out;
  std::string message;
  EXPECT_FALSE(unpack_as_boot(packed.data(), packed.size(), 6000, out, message));
  EXPECT_EQ(message, "XZ-compressed data is corrupt");
  EXPECT_TRUE(out.empty());
}

// A minimal 32-bit ARM ELF: two load segments with a gap, the second with
// zero-initialised memory beyond its file contents.
std::vector<uint8_t> tiny_elf() {
  std::vector<uint8_t> elf(0x200, 0);
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::memcpy(elf.data(), ident, sizeof ident);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      elf[at + i] = uint8_t(v >> (8 * i));
  };
  auto put16 = [&](size_t at, uint16_t v) {
    elf[at] = uint8_t(v);
    elf[at + 1] = uint8_t(v >> 8);
  };
  put16(16, 2);      // ET_EXEC
  put16(18, 40);     // EM_ARM
  put32(28, 52);     // e_phoff
  put16(42, 32);     // e_phentsize
  put16(44, 2);      // e_phnum
  // PT_LOAD at 0x8000: 16 file bytes from offset 0x100.
  put32(52 + 0, 1), put32(52 + 4, 0x100), put32(52 + 8, 0x8000), put32(52 + 12, 0x8000);
  put32(52 + 16, 16), put32(52 + 20, 16);
  // PT_LOAD at 0x8020: 8 file bytes from 0x180, 0x100 in memory.
  put32(84 + 0, 1), put32(84 + 4, 0x180), put32(84 + 8, 0x8020), put32(84 + 12, 0x8020);
  put32(84 + 16, 8), put32(84 + 20, 0x100);
  for (int i = 0; i < 16; ++i)
    elf[0x100 + i] = uint8_t(0xA0 + i);
  for (int i = 0; i < 8; ++i)
    elf[0x180 + i] = uint8_t(0xB0 + i);
  return elf;
}

TEST(Pack, ElfKernelGivesItsLoadableContentsAndZeroInitialisedSize) {
  std::vector<uint8_t> raw;
  uint64_t bss = 0;
  std::string error;
  const std::vector<uint8_t> elf = tiny_elf();
  ASSERT_TRUE(is_elf_file(elf));
  ASSERT_TRUE(extract_elf_kernel(elf, raw, bss, error)) << error;
  ASSERT_EQ(raw.size(), 0x28u);
  EXPECT_EQ(raw[0], 0xA0);
  EXPECT_EQ(raw[15], 0xAF);
  EXPECT_EQ(raw[16], 0) << "the gap between segments is zero";
  EXPECT_EQ(raw[0x20], 0xB0);
  EXPECT_EQ(bss, 0x100u - 8);

  std::vector<uint8_t> broken = elf;
  broken[52 + 16] = 0xFF; // file size beyond the file
  broken[52 + 17] = 0xFF;
  EXPECT_FALSE(extract_elf_kernel(broken, raw, bss, error));
  EXPECT_NE(error.find("outside the file"), std::string::npos);
}

} // namespace
