/*
 * Runs the decoder and liblzma over streams and builds or takes apart those streams for the tests.
 * Compressed data comes from the xz tool by way of files in one temporary directory, while
 * hand-made streams are put together from headers and LZMA2 data, with sizes and CRCs worked out
 * here. A decoder run first resets the boot's global heap and CRC table, so runs can't overlap.
 * The functions that look into a stream start at its footer and work back to the index, so they
 * need a well-formed one.
 */
#include "tests/xz/xz_test_support.h"

#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "boot/boot_globals.h"
#include "boot/host_support.h"
#include "boot/unpack.h"

namespace {

constexpr size_t heap_size = 64 * 1024;

std::string temp_dir() {
  static std::string dir;
  if (dir.empty()) {
    char name[] = "/tmp/kelvo-xz-test.XXXXXX";
    if (mkdtemp(name) == nullptr)
      abort();
    dir = name;
    // Registered after dir is constructed, so at exit it runs before dir is destroyed and can
    // still read the path.
    atexit([] { (void)!system(("rm -rf '" + dir + "'").c_str()); });
  }
  return dir;
}

void write_file(const std::string &path, const bytes &data) {
  FILE *f = fopen(path.c_str(), "wb");
  // A failure here leaves only this function; the caller goes on and the test is marked as failed.
  ASSERT_NE(f, nullptr) << path;
  if (!data.empty()) {
    EXPECT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
  }
  fclose(f);
}

// A file that can't be opened reads as empty.
bytes read_file(const std::string &path) {
  bytes data;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    return data;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
    data.insert(data.end(), chunk, chunk + n);
  fclose(f);
  return data;
}

decode_outcome run_decoder(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_room) {
  // Allocated once and used again by every run.
  static uint8_t *heap = static_cast<uint8_t *>(aligned_alloc(64, heap_size));
  // The reset also clears the CRC table, so the table has to be filled after it.
  host_boot_reset(heap, heap_size);
  fill_crc32_byte_table();
  decode_outcome outcome;
  // Stands only if xz_dec_init gives no decoder; otherwise the run's own result replaces it.
  outcome.result = xz_result_out_of_memory;
  outcome.in_pos = 0;
  outcome.heap_used = 0;
  const xz_hooks hooks = unpack_xz_hooks();
  xz_decoder *decoder = xz_dec_init(0, 0, &hooks);
  if (decoder != nullptr) {
    // Taken before the decoder runs, so it counts what xz_dec_init took from the heap.
    outcome.heap_used = heap_cursor - heap_base;
    xz_buffer b;
    b.in = in;
    b.in_pos = 0;
    b.in_size = in_size;
    b.out = out;
    b.out_pos = 0;
    b.out_size = out_room;
    outcome.result = xz_dec_run(decoder, &b);
    outcome.in_pos = b.in_pos;
    outcome.out.assign(out, out + b.out_pos);
    xz_dec_end(decoder);
  }
  // Read after xz_dec_end, so anything above zero is a block not given back.
  outcome.live_after = heap_live_count;
  outcome.rewound = heap_cursor == heap_base || heap_cursor == 0;
  return outcome;
}

} // namespace

// ---- The xz tool and liblzma ----

bytes run_xz(const bytes &data, const std::string &args) {
  // Gives each run its own file names within the directory.
  static int serial = 0;
  const std::string base = temp_dir() + "/s" + std::to_string(serial++);
  write_file(base + ".in", data);
  // The arguments go to the shell unquoted, so one string can carry several options.
  const std::string cmd = "xz " + args + " < '" + base + ".in' > '" + base + ".out'";
  const int status = system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
  bytes out = read_file(base + ".out");
  unlink((base + ".in").c_str());
  unlink((base + ".out").c_str());
  return out;
}

bytes xz_compress(const bytes &data, const std::string &args) {
  // One thread keeps xz from its threaded mode, which splits input into blocks and writes their
  // sizes into the headers.
  return run_xz(data, "-z -c -T1 " + args);
}

bytes xz_decompress(const bytes &stream) { return run_xz(stream, "-d -c"); }

reference_outcome liblzma_decode(const bytes &stream, size_t out_room) {
  reference_outcome r;
  r.out.resize(out_room + 1); // never a null buffer, even for no room
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0;
  size_t out_pos = 0;
  r.ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, stream.data(), &in_pos, stream.size(),
                                    r.out.data(), &out_pos, out_room);
  // liblzma moves the positions only on success, so a refused stream reports zero and an empty
  // output.
  r.in_pos = in_pos;
  r.out.resize(out_pos);
  return r;
}

// ---- Running the image's decoder ----

guarded_region guarded_alloc(size_t size) {
  guarded_region region = guarded_map(size);
  if (region.data == nullptr)
    abort();
  return region;
}

// bytes_after makes the decoder believe in input beyond the real end, where the mapping stops.
// Reading any of it would fault.
decode_outcome decode_guarded(const bytes &stream, size_t out_room, size_t bytes_after) {
  guarded_region in = guarded_alloc(stream.size());
  if (!stream.empty())
    memcpy(in.data, stream.data(), stream.size());
  guarded_region out = guarded_alloc(out_room);
  decode_outcome outcome = run_decoder(in.data, stream.size() + bytes_after, out.data, out_room);
  guarded_unmap(&out);
  guarded_unmap(&in);
  return outcome;
}

decode_outcome decode_plain(const bytes &stream, size_t out_room) {
  // One byte more than the decoder is told of, so that the pointer is not null when there is no
  // room.
  bytes out(out_room + 1);
  return run_decoder(stream.data(), stream.size(), out.data(), out_room);
}

// ---- Hand-made streams ----

uint32_t crc32_of(const uint8_t *data, size_t size) {
  return static_cast<uint32_t>(lzma_crc32(data, size, 0));
}

void put_le32(uint8_t *p, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(value >> (8 * i));
}

namespace {

void put_vli(bytes *out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<uint8_t>(value));
}

} // namespace

bytes make_block_header(uint8_t flags, const bytes &fields, size_t padding) {
  bytes h;
  h.push_back(0); // size, set below
  h.push_back(flags);
  h.insert(h.end(), fields.begin(), fields.end());
  h.insert(h.end(), padding, 0);
  while ((h.size() + 4) % 4 != 0)
    h.push_back(0);
  // The size byte counts four-byte units less one, CRC included. Five bytes of size, flags and
  // LZMA2 fields pad to 8, the CRC makes 12, and the byte is 2. It must be set before the CRC is
  // taken, and 1024 bytes is the most it can express.
  h[0] = static_cast<uint8_t>((h.size() + 4) / 4 - 1);
  h.resize(h.size() + 4);
  put_le32(&h[h.size() - 4], crc32_of(h.data(), h.size() - 4));
  return h;
}

bytes lzma2_filter_flags(uint8_t dict_props) { return {0x21, 0x01, dict_props}; }

// A property size of zero: no start offset is given.
bytes arm_filter_flags() { return {0x07, 0x00}; }

bytes make_stream(uint8_t check_type, const std::vector<test_block> &blocks) {
  static const size_t check_sizes[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};
  const size_t check_size = check_sizes[check_type & 15];
  bytes s = {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, check_type, 0, 0, 0, 0};
  // Covers the two flag bytes only, not the magic.
  put_le32(&s[8], crc32_of(&s[6], 2));
  bytes index = {0x00};
  put_vli(&index, blocks.size());
  for (const test_block &b : blocks) {
    s.insert(s.end(), b.header.begin(), b.header.end());
    s.insert(s.end(), b.data.begin(), b.data.end());
    // Counting from the start of the stream works because the stream header, block headers and
    // checks are all multiples of four long.
    while (s.size() % 4 != 0)
      s.push_back(0);
    // Only CRC-32 gets a real value. Other types get zeros of the right length, enough for streams
    // that are refused before the check matters.
    if (check_type == 1) {
      uint8_t c[4];
      put_le32(c, crc32_of(b.inflated));
      s.insert(s.end(), c, c + 4);
    } else {
      s.insert(s.end(), check_size, 0);
    }
    // The record leaves out the padding just added but counts the check.
    put_vli(&index, b.header.size() + b.data.size() + check_size);
    put_vli(&index, b.inflated.size());
  }
  while (index.size() % 4 != 0)
    index.push_back(0);
  uint8_t c[4];
  put_le32(c, crc32_of(index));
  index.insert(index.end(), c, c + 4);
  s.insert(s.end(), index.begin(), index.end());
  bytes footer = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, check_type, 'Y', 'Z'};
  put_le32(&footer[4], static_cast<uint32_t>(index.size() / 4 - 1));
  put_le32(&footer[0], crc32_of(&footer[4], 6));
  s.insert(s.end(), footer.begin(), footer.end());
  return s;
}

// The data goes in unconverted even with arm set, and inflated must be the final output, since the
// check is made over it.
bytes make_lzma2_stream(const bytes &lzma2, const bytes &inflated, uint8_t check_type,
                        uint8_t dict_props, bool arm) {
  bytes fields;
  if (arm) {
    const bytes a = arm_filter_flags();
    fields.insert(fields.end(), a.begin(), a.end());
  }
  const bytes l = lzma2_filter_flags(dict_props);
  fields.insert(fields.end(), l.begin(), l.end());
  test_block b{make_block_header(arm ? 0x01 : 0x00, fields), lzma2, inflated};
  return make_stream(check_type, {b});
}

// Raw format has no headers, index or check, just the LZMA2 chunks.
bytes raw_lzma2(const bytes &data, const std::string &filter_args) {
  return run_xz(data, "-z -c -T1 --format=raw " + filter_args);
}

void fix_stream_header_crc(bytes *stream) { put_le32(&(*stream)[8], crc32_of(&(*stream)[6], 2)); }

// offset is where the block header starts. Its length is read from its own size byte, so change
// that byte before calling this.
void fix_block_header_crc(bytes *stream, size_t offset) {
  const size_t size = (static_cast<size_t>((*stream)[offset]) + 1) * 4;
  put_le32(&(*stream)[offset + size - 4], crc32_of(&(*stream)[offset], size - 4));
}

// ---- Looking into streams ----

namespace {

uint64_t get_vli(const bytes &s, size_t *pos) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    // at() throws past the end, so a VLI cut short stops the test instead of reading on.
    const uint8_t b = s.at((*pos)++);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0)
      return v;
  }
}

uint32_t get_le32(const uint8_t *p) {
  // The top byte is widened first, because shifting it as an int could reach the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

stream_layout layout_of(const bytes &s) {
  stream_layout l;
  l.end = s.size();
  l.footer = s.size() - 12;
  // Undoes the backward size: a stored 2 means an index of 12 bytes.
  const size_t index_size = (static_cast<size_t>(get_le32(&s[l.footer + 4])) + 1) * 4;
  l.index = l.footer - index_size;
  l.first_block = 12;
  static const size_t check_sizes[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};
  const size_t check_size = check_sizes[s[7] & 15];
  size_t pos = l.index + 1;
  const uint64_t count = get_vli(s, &pos);
  size_t block = l.first_block;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t unpadded = get_vli(s, &pos);
    // The uncompressed size is read only to step over it.
    get_vli(s, &pos);
    l.block_headers.push_back(block);
    l.block_data.push_back(block + (static_cast<size_t>(s[block]) + 1) * 4);
    l.data_ends.push_back(block + unpadded - check_size);
    // Padding sits between data and check, so only the part before the check is rounded. An
    // unpadded size of 1001 with a 4-byte check gives 997, rounded to 1000, plus 4.
    const size_t padded = (unpadded - check_size + 3) / 4 * 4 + check_size;
    block += padded;
    l.block_ends.push_back(block);
  }
  return l;
}

std::vector<uint8_t> lzma2_controls(const bytes &s) {
  std::vector<uint8_t> controls;
  const stream_layout l = layout_of(s);
  for (size_t pos : l.block_data) {
    for (;;) {
      const uint8_t c = s.at(pos);
      controls.push_back(c);
      // A zero control byte ends the block's chunks and is itself recorded.
      if (c == 0)
        break;
      if (c < 0x80) {
        // An uncompressed chunk has three header bytes and its size less one: 0x00 0x63 means 100
        // bytes, so the step is 103.
        pos += 3 + ((static_cast<size_t>(s.at(pos + 1)) << 8) | s.at(pos + 2)) + 1;
      } else {
        const size_t packed = ((static_cast<size_t>(s.at(pos + 3)) << 8) | s.at(pos + 4)) + 1;
        // An LZMA chunk has five header bytes, and a sixth for new properties from 0xC0 up. A
        // control of 0xE0 with 512 packed bytes steps 518.
        pos += 5 + (c >= 0xC0 ? 1 : 0) + packed;
      }
    }
  }
  return controls;
}

std::string result_name(xz_result result) {
  switch (result) {
  case xz_result_ok:
    return "ok";
  case xz_result_stream_end:
    return "stream_end";
  case xz_result_unsupported_check:
    return "unsupported_check";
  case xz_result_out_of_memory:
    return "out_of_memory";
  case xz_result_memory_limit:
    return "memory_limit";
  case xz_result_bad_magic:
    return "bad_magic";
  case xz_result_unsupported:
    return "unsupported";
  case xz_result_corrupt:
    return "corrupt";
  case xz_result_stopped_early:
    return "stopped_early";
  }
  // Reached only by a value outside the named results.
  return "?";
}
