/*
 * Finds the packed kernel in a finished image by working backwards. The boot header leads to the
 * tag table, whose "QTVB" entry gives the offset of the inflated-size word, and the XZ stream ends
 * right there. The footer and index then yield the stream's length, and so its start. If they do
 * not parse, a backward search for the stream magic takes over.
 */
#include "tools/image_file.h"

#include <cstring>

#include "tools/file_io.h"

namespace {

// A multibyte integer of the XZ format, at most nine bytes.
bool read_xz_number(const uint8_t *p, size_t end, size_t &pos, uint64_t &value) {
  // Each byte carries seven bits, lowest first, and a set top bit means more follow: E8 07 gives
  // 0x68 + 7 * 128 = 1000. Nine bytes fill 63 bits, so value cannot overflow.
  value = 0;
  for (int i = 0; i < 9 && pos < end; ++i) {
    const uint8_t byte = p[pos++];
    value |= uint64_t(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0)
      return true;
  }
  return false;
}

} // namespace

bool is_boot_image(const std::vector<uint8_t> &file) {
  // The 0x40 bytes required also cover the table offset that locate_packed_kernel reads at 0x38.
  return file.size() >= 0x40 && read_le32(&file[0x24]) == boot_image_magic;
}

bool xz_stream_extent(const uint8_t *data, size_t stream_end, size_t &stream_length,
                      uint64_t &uncompressed_size) {
  if (stream_end < 24 || data[stream_end - 2] != 'Y' || data[stream_end - 1] != 'Z')
    return false;
  // The footer stores the index size in four-byte units, less one.
  const uint64_t index_size = (uint64_t(read_le32(&data[stream_end - 8])) + 1) * 4;
  if (index_size + 24 > stream_end)
    return false;
  const size_t index_start = stream_end - 12 - index_size;
  size_t pos = index_start;
  const size_t index_end = stream_end - 12;
  if (data[pos++] != 0)
    return false;
  uint64_t records = 0;
  if (!read_xz_number(data, index_end, pos, records))
    return false;
  uint64_t blocks = 0;
  uncompressed_size = 0;
  for (uint64_t i = 0; i < records; ++i) {
    uint64_t unpadded = 0, uncompressed = 0;
    if (!read_xz_number(data, index_end, pos, unpadded) ||
        !read_xz_number(data, index_end, pos, uncompressed))
      return false;
    // The index records sizes without block padding, so 1001 counts as 1004. With a 12-byte index,
    // that single block makes a stream of 12 + 1004 + 12 + 12 = 1040 bytes.
    blocks += (unpadded + 3) & ~uint64_t(3);
    uncompressed_size += uncompressed;
  }
  const uint64_t length = 12 + blocks + index_size + 12;
  if (length > stream_end)
    return false;
  stream_length = static_cast<size_t>(length);
  static const uint8_t magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
  return std::memcmp(&data[stream_end - stream_length], magic, 6) == 0;
}

bool locate_packed_kernel(const std::vector<uint8_t> &image, packed_kernel_place &place,
                          std::string &error) {
  if (!is_boot_image(image)) {
    error = "not a boot image (no boot header magic)";
    return false;
  }
  const uint32_t tags = read_le32(&image[0x38]);
  for (uint32_t at = tags; at + 8 <= image.size();) {
    const uint32_t words = read_le32(&image[at]);
    if (words == 0)
      break;
    // A tag's length counts its own two header words, so anything below 2 is malformed.
    if (words < 2 || uint64_t(at) + uint64_t(words) * 4 > image.size())
      break;
    if (std::memcmp(&image[at + 4], "QTVB", 4) == 0 && words >= 3) {
      place.size_word = read_le32(&image[at + 8]);
      if (place.size_word + 4 > image.size()) {
        error = "the size-tag table points outside the file";
        return false;
      }
      place.inflated_size = read_le32(&image[place.size_word]);
      size_t length = 0;
      uint64_t uncompressed = 0;
      if (xz_stream_extent(image.data(), place.size_word, length, uncompressed)) {
        place.start = place.size_word - length;
        return true;
      }
      // A damaged index or footer: the stream's header is the nearest magic
      // before its end, which is what the decoder then gets to judge.
      static const uint8_t magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
      // The decrement runs before the body, so offsets from size_word - 7 down to 0x1000 are
      // tried.
      for (size_t start = place.size_word >= 6 ? place.size_word - 6 : 0; start-- > 0x1000;) {
        if (std::memcmp(&image[start], magic, 6) == 0) {
          place.start = start;
          return true;
        }
      }
      error = "no XZ stream ends where the size-tag table says";
      return false;
    }
    at += words * 4;
  }
  error = "the size-tag table has no \"QTVB\" tag";
  return false;
}
