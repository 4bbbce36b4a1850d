#include "tools/unpack.h"

#include <sys/mman.h>

#include <cstdio>
#include <new>

#include "boot/host_support.h"
#include "boot/unpack.h"
#include "lib/xz/xz.h"
#include "tools/file_io.h"
#include "tools/image_file.h"

namespace {

// The decoder reports through a plain function pointer: keep its message here.
std::string last_message;

void record_message(const char *message) { last_message = message; }

constexpr size_t boot_heap_size = 0x10000;

// The boot's own limit on a stream without a size word: all of the 32-bit
// address space.
constexpr size_t boot_output_limit = 0xFFFFFFFFu;

} // namespace

bool unpack_as_boot(const uint8_t *input, size_t length, size_t output_limit,
                    std::vector<uint8_t> &output, std::string &message) {
  output.clear();
  // The decoder writes its output front to back and keeps it as its
  // dictionary, so the whole limit must be there at once; mapped, it takes
  // memory only as far as the stream really inflates, whatever a damaged
  // index or size word claims.
  const size_t room = output_limit != 0 ? output_limit : 1;
  void *map = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) {
    message = unpack_outcome_message(xz_result_out_of_memory);
    return false;
  }
  uint8_t *out = static_cast<uint8_t *>(map);
  std::vector<uint8_t> heap(boot_heap_size);
  host_boot_reset(heap.data(), heap.size(), input, input + length);
  last_message.clear();
  size_t written = 0;
  bool decoded = unpack_xz_buffer_bounded(input, length, out, output_limit, record_message, &written) == 0;
  if (!decoded) {
    message = last_message;
  } else {
    try {
      output.assign(out, out + written);
    } catch (const std::bad_alloc &) {
      message = unpack_outcome_message(xz_result_out_of_memory);
      decoded = false;
    }
  }
  munmap(map, room);
  return decoded;
}

int run_unpack(int argc, char **argv) {
  std::string input_path, output_path;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-o" && i + 1 < argc)
      output_path = argv[++i];
    else if (input_path.empty() && arg[0] != '-')
      input_path = arg;
    else {
      std::fprintf(stderr, "kelvo-image unpack: unexpected argument '%s'\n", arg.c_str());
      return 2;
    }
  }
  if (input_path.empty() || output_path.empty()) {
    std::fprintf(stderr, "usage: kelvo-image unpack <image-or-xz-file> -o <out>\n");
    return 2;
  }
  std::vector<uint8_t> file;
  std::string error;
  if (!read_whole_file(input_path, file, error)) {
    std::fprintf(stderr, "kelvo-image unpack: %s\n", error.c_str());
    return 1;
  }
  const uint8_t *input = file.data();
  size_t length = file.size();
  size_t limit = 0;
  bool from_image = false;
  uint32_t expected = 0;
  if (is_boot_image(file)) {
    packed_kernel_place place;
    if (!locate_packed_kernel(file, place, error)) {
      std::fprintf(stderr, "kelvo-image unpack: %s: %s\n", input_path.c_str(), error.c_str());
      return 1;
    }
    // As the boot does: the stream and the size word behind it.
    input = file.data() + place.start;
    length = place.size_word + 4 - place.start;
    expected = place.inflated_size;
    limit = size_t(expected) + 1;
    from_image = true;
  } else {
    // As the boot's decoder would take a stream without a size word: the
    // first stream in the file, nothing after its footer, and no size from
    // an index, which only the decode itself can check.
    limit = boot_output_limit;
  }
  std::vector<uint8_t> output;
  std::string message;
  if (!unpack_as_boot(input, length, limit, output, message)) {
    std::fprintf(stderr, "kelvo-image unpack: %s: %s\n", input_path.c_str(), message.c_str());
    return 1;
  }
  if (from_image && output.size() != expected) {
    std::fprintf(stderr,
                 "kelvo-image unpack: %s: inflated %zu bytes, but inflated_size_word says %u\n",
                 input_path.c_str(), output.size(), expected);
    return 1;
  }
  if (!write_whole_file(output_path, output, error)) {
    std::fprintf(stderr, "kelvo-image unpack: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
