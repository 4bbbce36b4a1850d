// Reading a built image file back: its boot header, the size-tag table and
// the packed kernel it locates.
#ifndef KELVO_TOOLS_IMAGE_FILE_H
#define KELVO_TOOLS_IMAGE_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t boot_image_magic = 0x016F2818;

struct packed_kernel_place {
  size_t start;          // first byte of the XZ stream
  size_t size_word;      // offset of inflated_size_word (end of the stream)
  uint32_t inflated_size;
};

bool is_boot_image(const std::vector<uint8_t> &file);
// Finds the packed kernel through the size-tag table and the stream's own
// footer and index, which give the stream's length back from its end.
bool locate_packed_kernel(const std::vector<uint8_t> &image, packed_kernel_place &place,
                          std::string &error);
// Length of the XZ stream that ends at stream_end, from its footer and index;
// also the sum of its blocks' uncompressed sizes. False when they do not parse.
bool xz_stream_extent(const uint8_t *data, size_t stream_end, size_t &stream_length,
                      uint64_t &uncompressed_size);

#endif
