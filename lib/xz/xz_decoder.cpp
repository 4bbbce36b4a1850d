// The XZ stream walker: stream header, blocks (header, LZMA2 data, padding,
// check), index and footer, in one pass over an input that is all at hand.
// Every multi-byte field is read a byte at a time (no unaligned access), and
// nothing past the stream footer is read.
#include "lib/xz/xz.h"

#include "lib/xz/xz_internal.h"

namespace {

constexpr size_t stream_header_size = 12;
constexpr size_t stream_footer_size = 12;
constexpr uint8_t check_none = 0x00;
constexpr uint8_t check_crc32 = 0x01;
constexpr uint64_t filter_arm = 0x07;
constexpr uint64_t filter_lzma2 = 0x21;
constexpr uint32_t lzma2_dict_props_max = 39;

// 0xFD, "7zXZ", 0x00.
constexpr uint8_t header_magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};

uint32_t read_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A variable-length integer of the format from in[*pos, limit): seven bits a
// byte, low bits first, at most nine bytes and no needless trailing zero byte.
bool read_vli(const uint8_t *in, size_t *pos, size_t limit, uint64_t *value) {
  uint64_t result = 0;
  for (uint32_t shift = 0; shift < 63; shift += 7) {
    if (*pos == limit)
      return false;
    const uint8_t byte = in[(*pos)++];
    result |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      if (byte == 0 && shift != 0)
        return false;
      *value = result;
      return true;
    }
  }
  return false;
}

void digest_add(const uint32_t *crc_table, xz_block_digest *digest, uint64_t unpadded,
                uint64_t uncompressed) {
  uint8_t record[16];
  for (uint32_t i = 0; i < 8; ++i) {
    record[i] = static_cast<uint8_t>(unpadded >> (8 * i));
    record[8 + i] = static_cast<uint8_t>(uncompressed >> (8 * i));
  }
  ++digest->count;
  digest->unpadded_total += unpadded;
  digest->uncompressed_total += uncompressed;
  digest->crc = xz_crc32(crc_table, record, sizeof record, digest->crc);
}

// What a block header asks for.
struct block_header {
  size_t size;
  bool has_compressed_size;
  bool has_uncompressed_size;
  bool arm_filter;
  uint64_t compressed_size;
  uint64_t uncompressed_size;
  uint32_t dict_size;
};

uint32_t lzma2_dict_size(uint32_t props) {
  const uint32_t base = 2 | (props & 1);
  return base << (props / 2 + 11);
}

// Parses the block header at in[0, header_size), whose CRC-32 has been
// checked. Refuses what this decoder does not support before what it cannot
// parse, as a later field may be of a kind it does not know.
xz_result parse_block_header(const uint8_t *in, block_header *h) {
  const size_t limit = h->size - 4;
  const uint8_t flags = in[1];
  // Bits 0-1: number of filters - 1; only one or two are supported, and
  // bits 2-5 are reserved.
  if ((flags & 0x3E) != 0)
    return xz_result_unsupported;
  const uint32_t filters = (flags & 0x01) + 1u;
  h->has_compressed_size = (flags & 0x40) != 0;
  h->has_uncompressed_size = (flags & 0x80) != 0;
  h->compressed_size = 0;
  h->uncompressed_size = 0;
  size_t pos = 2;
  if (h->has_compressed_size &&
      (!read_vli(in, &pos, limit, &h->compressed_size) || h->compressed_size == 0))
    return xz_result_corrupt;
  if (h->has_uncompressed_size && !read_vli(in, &pos, limit, &h->uncompressed_size))
    return xz_result_corrupt;

  h->arm_filter = false;
  h->dict_size = 0;
  for (uint32_t i = 0; i < filters; ++i) {
    uint64_t id;
    uint64_t props_size;
    if (!read_vli(in, &pos, limit, &id) || !read_vli(in, &pos, limit, &props_size))
      return xz_result_corrupt;
    const bool last = i + 1 == filters;
    if (!last) {
      // Only the ARM filter, without properties, may come before LZMA2.
      if (id != filter_arm || props_size != 0)
        return xz_result_unsupported;
      h->arm_filter = true;
      continue;
    }
    if (id != filter_lzma2 || props_size != 1)
      return xz_result_unsupported;
    if (pos == limit)
      return xz_result_corrupt;
    const uint8_t dict_props = in[pos++];
    if (dict_props > lzma2_dict_props_max)
      return xz_result_unsupported;
    h->dict_size = lzma2_dict_size(dict_props);
  }
  // The padding must be zero: anything else would be a field unknown here.
  for (; pos < limit; ++pos)
    if (in[pos] != 0)
      return xz_result_unsupported;
  return xz_result_ok;
}

struct stream_position {
  const uint8_t *in;
  size_t pos;
  size_t size;
};

// One block from its header's first byte to the end of its check.
xz_result decode_block(xz_decoder *decoder, const uint32_t *crc_table, stream_position *s,
                       xz_buffer *b, uint8_t check_type, xz_block_digest *digest) {
  const uint8_t *const in = s->in;
  const size_t start = s->pos;
  block_header h;
  h.size = (static_cast<size_t>(in[start]) + 1) * 4;
  if (s->size - start < h.size)
    return xz_result_corrupt;
  if (xz_crc32(crc_table, in + start, h.size - 4, 0) != read_le32(in + start + h.size - 4))
    return xz_result_corrupt;
  xz_result result = parse_block_header(in + start, &h);
  if (result != xz_result_ok)
    return result;

  const size_t data_start = start + h.size;
  size_t data_limit = s->size - data_start;
  if (h.has_compressed_size && h.compressed_size < data_limit)
    data_limit = static_cast<size_t>(h.compressed_size);
  const size_t out_start = b->out_pos;
  size_t compressed = 0;
  size_t out_end = out_start;
  result = xz_lzma2_decode_block(decoder, in + data_start, data_limit, &compressed, b->out,
                                 &out_end, b->out_size, h.dict_size);
  s->pos = data_start + compressed;
  b->out_pos = out_end;
  if (result != xz_result_stream_end)
    return result;
  const size_t uncompressed = out_end - out_start;
  if ((h.has_compressed_size && h.compressed_size != compressed) ||
      (h.has_uncompressed_size && h.uncompressed_size != uncompressed))
    return xz_result_corrupt;

  // Block padding brings the block to a multiple of four bytes; then the check.
  const size_t check_size = check_type == check_crc32 ? 4 : 0;
  const size_t padding = (0u - compressed) & 3;
  size_t pos = s->pos;
  if (s->size - pos < padding + check_size)
    return xz_result_corrupt;
  for (size_t i = 0; i < padding; ++i)
    if (in[pos++] != 0)
      return xz_result_corrupt;
  if (h.arm_filter)
    xz_arm_branch_decode(b->out + out_start, uncompressed);
  if (check_size != 0) {
    if (xz_crc32(crc_table, b->out + out_start, uncompressed, 0) != read_le32(in + pos))
      return xz_result_corrupt;
    pos += check_size;
  }
  s->pos = pos;
  digest_add(crc_table, digest, h.size + compressed + check_size, uncompressed);
  return xz_result_ok;
}

// The index: one record per block, which must agree with the blocks decoded.
// On success s->pos is just past it and *index_size its length.
xz_result decode_index(const uint32_t *crc_table, stream_position *s,
                       const xz_block_digest *blocks, size_t *index_size) {
  const uint8_t *const in = s->in;
  const size_t start = s->pos;
  size_t pos = start + 1; // the index indicator, 0x00
  uint64_t count;
  if (!read_vli(in, &pos, s->size, &count) || count != blocks->count)
    return xz_result_corrupt;
  xz_block_digest records = {0, 0, 0, 0};
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t unpadded;
    uint64_t uncompressed;
    if (!read_vli(in, &pos, s->size, &unpadded) || !read_vli(in, &pos, s->size, &uncompressed))
      return xz_result_corrupt;
    digest_add(crc_table, &records, unpadded, uncompressed);
  }
  if (records.unpadded_total != blocks->unpadded_total ||
      records.uncompressed_total != blocks->uncompressed_total || records.crc != blocks->crc)
    return xz_result_corrupt;
  while (((pos - start) & 3) != 0) {
    if (pos == s->size || in[pos] != 0)
      return xz_result_corrupt;
    ++pos;
  }
  if (s->size - pos < 4 || xz_crc32(crc_table, in + start, pos - start, 0) != read_le32(in + pos))
    return xz_result_corrupt;
  pos += 4;
  s->pos = pos;
  *index_size = pos - start;
  return xz_result_ok;
}

xz_result decode_stream(xz_decoder *decoder, xz_buffer *b) {
  const uint32_t *const crc_table = decoder->crc32_table;
  stream_position s = {b->in, b->in_pos, b->in_size};
  const uint8_t *const in = b->in;

  // The magic first, over what there is of it: input that begins otherwise
  // is not XZ data, however short. Only what agrees with the magic so far
  // and ends before the header's end is a truncated stream.
  const size_t available = s.size - s.pos;
  for (uint32_t i = 0; i < sizeof header_magic && i < available; ++i)
    if (in[s.pos + i] != header_magic[i])
      return xz_result_bad_magic;
  if (available < stream_header_size)
    return xz_result_corrupt;
  const uint8_t *const flags = in + s.pos + 6;
  if (xz_crc32(crc_table, flags, 2, 0) != read_le32(flags + 2))
    return xz_result_corrupt;
  // Check none or CRC-32 only; the other bits are reserved.
  if (flags[0] != 0 || (flags[1] != check_none && flags[1] != check_crc32))
    return xz_result_unsupported;
  const uint8_t check_type = flags[1];
  s.pos += stream_header_size;
  b->in_pos = s.pos;

  xz_block_digest blocks = {0, 0, 0, 0};
  for (;;) {
    if (s.pos == s.size)
      return xz_result_corrupt;
    if (in[s.pos] == 0x00)
      break;
    const xz_result result = decode_block(decoder, crc_table, &s, b, check_type, &blocks);
    b->in_pos = s.pos;
    if (result != xz_result_ok)
      return result;
  }

  size_t index_size = 0;
  const xz_result result = decode_index(crc_table, &s, &blocks, &index_size);
  if (result != xz_result_ok)
    return result;
  b->in_pos = s.pos;

  // The footer: CRC-32 of the backward size and flags, the index size in
  // units of four bytes minus one, the header's flags again, and "YZ".
  if (s.size - s.pos < stream_footer_size)
    return xz_result_corrupt;
  const uint8_t *const footer = in + s.pos;
  if (xz_crc32(crc_table, footer + 4, 6, 0) != read_le32(footer))
    return xz_result_corrupt;
  if (static_cast<uint64_t>(read_le32(footer + 4)) + 1 != index_size / 4 ||
      footer[8] != flags[0] || footer[9] != flags[1] || footer[10] != 0x59 || footer[11] != 0x5A)
    return xz_result_corrupt;
  b->in_pos = s.pos + stream_footer_size;
  return xz_result_stream_end;
}

} // namespace

xz_decoder *xz_dec_init(uint32_t mode, uint32_t dictionary_limit, const xz_hooks *hooks) {
  (void)dictionary_limit; // single-call decoding keeps no dictionary of its own
  if (mode != 0)
    return nullptr;
  xz_decoder *decoder = static_cast<xz_decoder *>(hooks->alloc(sizeof(xz_decoder)));
  if (decoder == nullptr)
    return nullptr;
  decoder->release = hooks->release;
  decoder->crc32_table = hooks->crc32_table;
  decoder->unaligned_words = hooks->unaligned_words;
  decoder->model = static_cast<lzma_model *>(hooks->alloc(sizeof(lzma_model)));
  if (decoder->model == nullptr) {
    hooks->release(decoder);
    return nullptr;
  }
  return decoder;
}

// A stream cut short is corrupt (all of the input was used and more was
// needed); one whose next chunk has no room in the output stops early, with
// that chunk's input left over: the output room is checked only once the
// chunk's input is known to be there.
xz_result xz_dec_run(xz_decoder *decoder, xz_buffer *buffer) {
  return decode_stream(decoder, buffer);
}

void xz_dec_end(xz_decoder *decoder) {
  if (decoder == nullptr)
    return;
  // The hook is read before the record that holds it goes back.
  void (*const release)(void *) = decoder->release;
  release(decoder->model);
  release(decoder);
}
