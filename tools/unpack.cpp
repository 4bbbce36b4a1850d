#include "tools/unpack.h"

#include <cstdio>

#include "boot/host_support.h"
#include "boot/unpack.h"
#include "tools/file_io.h"
#include "tools/image_file.h"

namespace {

// The decoder reports through a plain function pointer: keep its message here.
std::string last_message;

void record_message(const char *message) { last_message = message; }

constexpr size_t boot_heap_size = 0x10000;

} // namespace

bool unpack_as_boot(const uint8_t *input, size_t length, size_t output_limit,
                    std::vector<uint8_t> &output, std::string &message) {
  std::vector<uint8_t> heap(boot_heap_size);
  host_boot_reset(heap.data(), heap.size(), input, input + length);
  // One spare byte tells a stream that inflates to more than the limit.
  output.assign(output_limit, 0);
  last_message.clear();
  size_t written = 0;
  if (unpack_xz_buffer_bounded(input, length, output.data(), output.size(), record_message,
                               &written) != 0) {
    message = last_message;
    output.clear();
    return false;
  }
  output.resize(written);
  return true;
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
    size_t stream_length = 0;
    uint64_t uncompressed = 0;
    limit = xz_stream_extent(file.data(), file.size(), stream_length, uncompressed)
                ? size_t(uncompressed) + 1
                : size_t(256) << 20;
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
