/*
 * Implements the pack command: reads a kernel, flattens it if it is ELF, compresses it with
 * liblzma and appends its inflated size as a little-endian word. The dictionary is chosen from the
 * kernel's size. The result is decoded again and compared with the input before run_pack writes
 * any file. Exit status 2 means a bad command line, and 1 a failure while working.
 */
#include "tools/pack.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <lzma.h>

#include "tools/elf_kernel.h"
#include "tools/file_io.h"
#include "tools/unpack.h"

namespace {

constexpr unsigned largest_dictionary_code = 0x1A; // 32 MiB

bool parse_size(const char *text, uint64_t &value) {
  // strtoull accepts a minus sign and wraps the value, so a leading one is refused here.
  if (*text == '\0' || *text == '-')
    return false;
  char *end = nullptr;
  errno = 0;
  // Base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. The check on end
  // below refuses trailing text such as "4096k".
  value = std::strtoull(text, &end, 0);
  return errno == 0 && *end == '\0';
}

} // namespace

uint32_t dictionary_size_of_code(unsigned code) {
  // Even codes give powers of two and odd codes one and a half times those: 0 is 4 KiB, 1 is 6
  // KiB, 0x1A is 32 MiB. Codes above 39 do not fit in 32 bits.
  return (2u | (code & 1u)) << (code / 2 + 11);
}

unsigned dictionary_code_for(uint64_t kernel_size) {
  unsigned code = 0;
  // Picks the smallest dictionary that spans the whole kernel: 5000000 bytes pass over code 20 (4
  // MiB) and get 21 (6 MiB). Kernels above 32 MiB stay at the largest code.
  while (code < largest_dictionary_code && dictionary_size_of_code(code) < kernel_size)
    ++code;
  return code;
}

bool pack_kernel(const std::vector<uint8_t> &kernel, std::vector<uint8_t> &packed,
                 std::string &error) {
  if (kernel.empty()) {
    error = "the kernel is empty";
    return false;
  }
  if (kernel.size() > 0xFFFFFFFFull) {
    error = "the kernel's inflated size does not fit in a 32-bit word";
    return false;
  }
  lzma_options_lzma options;
  // lzma_lzma_preset returns true on failure.
  if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME)) {
    error = "liblzma has no preset 9";
    return false;
  }
  options.dict_size = dictionary_size_of_code(dictionary_code_for(kernel.size()));
  // The ARM filter has no options, hence no start offset, which the decoder tests expect to be
  // refused. LZMA2 must come last, and options has to outlive the encoding because the array
  // points to it.
  lzma_filter filters[] = {
      {LZMA_FILTER_ARM, nullptr},
      {LZMA_FILTER_LZMA2, &options},
      {LZMA_VLI_UNKNOWN, nullptr},
  };
  // The 4 extra bytes leave room for the size word appended after the stream.
  packed.assign(lzma_stream_buffer_bound(kernel.size()) + 4, 0);
  size_t written = 0;
  const lzma_ret result = lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr,
                                                    kernel.data(), kernel.size(), packed.data(),
                                                    &written, packed.size());
  if (result != LZMA_OK) {
    error = "liblzma could not compress the kernel (error " + std::to_string(result) + ")";
    return false;
  }
  packed.resize(written);
  append_le32(packed, static_cast<uint32_t>(kernel.size()));
  // Decode it again exactly as the boot will, so no image carries a stream
  // the boot would refuse.
  std::vector<uint8_t> check;
  std::string message;
  if (!unpack_as_boot(packed.data(), packed.size(), kernel.size() + 1, check, message)) {
    error = "the packed stream does not decode as the boot decodes it: " + message;
    return false;
  }
  // Compares length as well as contents.
  if (check != kernel) {
    error = "the packed stream decodes to other bytes than the kernel";
    return false;
  }
  return true;
}

int run_pack(int argc, char **argv) {
  std::string kernel_path, output_path, bss_output_path;
  bool bss_given = false;
  uint64_t bss_size = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last, without its value, falls through to the unexpected-argument branch, as
    // does a second kernel path.
    if (arg == "-o" && i + 1 < argc) {
      output_path = argv[++i];
    } else if (arg == "--bss-size" && i + 1 < argc) {
      if (!parse_size(argv[++i], bss_size) || bss_size > 0xFFFFFFFFull) {
        std::fprintf(stderr, "kelvo-image pack: --bss-size '%s' is not a 32-bit byte count\n",
                     argv[i]);
        return 2;
      }
      bss_given = true;
    } else if (arg == "--bss-out" && i + 1 < argc) {
      bss_output_path = argv[++i];
    } else if (kernel_path.empty() && !arg.empty() && arg[0] != '-') {
      kernel_path = arg;
    } else {
      std::fprintf(stderr, "kelvo-image pack: unexpected argument '%s'\n", arg.c_str());
      return 2;
    }
  }
  if (kernel_path.empty() || output_path.empty()) {
    std::fprintf(stderr,
                 "usage: kelvo-image pack <kernel> -o <out> [--bss-size N] [--bss-out <file>]\n");
    return 2;
  }
  std::vector<uint8_t> kernel;
  std::string error;
  if (!read_whole_file(kernel_path, kernel, error)) {
    std::fprintf(stderr, "kelvo-image pack: %s\n", error.c_str());
    return 1;
  }
  if (kernel.empty()) {
    std::fprintf(stderr, "kelvo-image pack: kernel '%s' is empty\n", kernel_path.c_str());
    return 1;
  }
  if (is_elf_file(kernel)) {
    std::vector<uint8_t> raw;
    uint64_t elf_bss = 0;
    if (!extract_elf_kernel(kernel, raw, elf_bss, error)) {
      std::fprintf(stderr, "kelvo-image pack: kernel '%s': %s\n", kernel_path.c_str(),
                   error.c_str());
      return 1;
    }
    kernel.swap(raw);
    // An explicit --bss-size wins over the ELF figure; a raw kernel without one keeps 0.
    if (!bss_given)
      bss_size = elf_bss;
  }
  // Only an ELF figure can be too large here, since --bss-size was checked while parsing.
  if (bss_size > 0xFFFFFFFFull) {
    std::fprintf(stderr, "kelvo-image pack: kernel '%s': zero-initialised size does not fit 32 bits\n",
                 kernel_path.c_str());
    return 1;
  }
  std::vector<uint8_t> packed;
  if (!pack_kernel(kernel, packed, error)) {
    std::fprintf(stderr, "kelvo-image pack: kernel '%s': %s\n", kernel_path.c_str(), error.c_str());
    return 1;
  }
  // Written after packing has succeeded but before the stream, so if the stream's write fails this
  // file is already in place.
  if (!bss_output_path.empty()) {
    std::vector<uint8_t> word;
    append_le32(word, static_cast<uint32_t>(bss_size));
    if (!write_whole_file(bss_output_path, word, error)) {
      std::fprintf(stderr, "kelvo-image pack: %s\n", error.c_str());
      return 1;
    }
  }
  if (!write_whole_file(output_path, packed, error)) {
    std::fprintf(stderr, "kelvo-image pack: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
