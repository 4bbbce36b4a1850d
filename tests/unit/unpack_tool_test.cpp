// `kelvo-image unpack` on files that are no image: it decodes the first XZ
// stream as the boot would, whatever follows that stream and whatever its
// index claims.
#include "tools/unpack.h"

#include <gtest/gtest.h>

#include <lzma.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tools/file_io.h"
#include "tools/pack.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes some_kernel() {
  bytes data(30000);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5));
  return data;
}

// The packer's stream without the size word behind it.
bytes stream_of(const bytes &kernel) {
  bytes packed;
  std::string error;
  EXPECT_TRUE(pack_kernel(kernel, packed, error)) << error;
  packed.resize(packed.size() - 4);
  return packed;
}

void put_vli(bytes &out, uint64_t value) {
  for (; value >= 0x80; value >>= 7)
    out.push_back(static_cast<uint8_t>(value | 0x80));
  out.push_back(static_cast<uint8_t>(value));
}

uint64_t get_vli(const bytes &in, size_t &at) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t byte = in.at(at++);
    value |= uint64_t(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0)
      return value;
  }
}

void put_crc32(bytes &out, const uint8_t *from, size_t size) {
  append_le32(out, lzma_crc32(from, size, 0));
}

struct index_record {
  uint64_t unpadded, uncompressed;
};

// The stream's header and blocks (everything before start_of_index), then a
// fresh index of the records and a footer, with every check right.
bytes with_index(const bytes &stream, size_t start_of_index, const std::vector<index_record> &records) {
  bytes out(stream.begin(), stream.begin() + static_cast<long>(start_of_index));
  const size_t index = out.size();
  out.push_back(0);
  put_vli(out, records.size());
  for (const index_record &r : records) {
    put_vli(out, r.unpadded);
    put_vli(out, r.uncompressed);
  }
  while ((out.size() - index) % 4 != 0)
    out.push_back(0);
  put_crc32(out, &out[index], out.size() - index);
  const uint32_t backward = static_cast<uint32_t>((out.size() - index) / 4 - 1);
  const size_t footer = out.size();
  out.resize(footer + 4);
  append_le32(out, backward);
  out.push_back(stream[6]); // the stream flags, as in the header
  out.push_back(stream[7]);
  const bytes tail(out.begin() + static_cast<long>(footer) + 4, out.end());
  out.resize(footer);
  put_crc32(out, tail.data(), tail.size());
  out.insert(out.end(), tail.begin(), tail.end());
  out.push_back('Y');
  out.push_back('Z');
  return out;
}

// Where the stream's index starts, from its footer's backward size.
size_t start_of_index(const bytes &stream) {
  const uint32_t backward = read_le32(&stream[stream.size() - 8]);
  return stream.size() - 12 - (size_t(backward) + 1) * 4;
}

// A valid stream of no blocks, with the same flags.
bytes empty_stream(const bytes &like) { return with_index(like, 12, {}); }

struct unpack_outcome {
  int status;
  std::string message;
  bytes output;
};

unpack_outcome run_tool(const bytes &file) {
  char dir_template[] = "/tmp/kelvo-unpack-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string in = dir + "/in.xz", out = dir + "/out";
  std::string error;
  EXPECT_TRUE(write_whole_file(in, file, error)) << error;
  std::string args[] = {"kelvo-image", "unpack", in, "-o", out};
  char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data()};
  unpack_outcome outcome;
  testing::internal::CaptureStderr();
  outcome.status = run_unpack(5, argv);
  outcome.message = testing::internal::GetCapturedStderr();
  if (outcome.status == 0) {
    EXPECT_TRUE(read_whole_file(out, outcome.output, error)) << error;
  }
  unlink(in.c_str());
  unlink(out.c_str());
  rmdir(dir.c_str());
  return outcome;
}

TEST(UnpackTool, DecodesOnlyTheFirstStreamWhateverFollowsIt) {
  const bytes kernel = some_kernel();
  const bytes first = stream_of(kernel);
  const bytes padding(4, 0);
  const bytes junk = {'n', 'o', 't', ' ', 'x', 'z'};
  struct follower_case {
    const char *what;
    std::vector<bytes> after;
  };
  const follower_case cases[] = {
      {"nothing", {}},
      {"an empty stream", {empty_stream(first)}},
      {"stream padding and an empty stream", {padding, empty_stream(first)}},
      {"another stream", {stream_of(bytes(100, 'x'))}},
      {"bytes that are no stream", {junk}},
  };
  for (const follower_case &c : cases) {
    bytes file = first;
    for (const bytes &part : c.after)
      file.insert(file.end(), part.begin(), part.end());
    const unpack_outcome outcome = run_tool(file);
    EXPECT_EQ(outcome.status, 0) << c.what << ": " << outcome.message;
    EXPECT_EQ(outcome.output, kernel) << c.what;
  }
}

// The index claims a size no buffer could hold: the decoder finds that the
// index does not match the block, and the tool says so as the boot would.
TEST(UnpackTool, AnIndexClaimingAHugeSizeGivesTheDecodersMessage) {
  const bytes stream = stream_of(some_kernel());
  size_t at = start_of_index(stream) + 1;
  ASSERT_EQ(get_vli(stream, at), 1u);
  const uint64_t unpadded = get_vli(stream, at);
  for (uint64_t claim : {0x5555555555555556ull, 0x7FFFFFFFFFFFFFFFull, 0x100000000ull + 1}) {
    const bytes file = with_index(stream, start_of_index(stream), {{unpadded, claim}});
    const unpack_outcome outcome = run_tool(file);
    EXPECT_EQ(outcome.status, 1) << claim;
    EXPECT_NE(outcome.message.find(": XZ-compressed data is corrupt\n"), std::string::npos)
        << claim << ": " << outcome.message;
  }
}

// The hand-made index and footer are right: with the true size the file decodes.
TEST(UnpackTool, AnIndexRewrittenWithTheTrueSizeDecodes) {
  const bytes kernel = some_kernel();
  const bytes stream = stream_of(kernel);
  size_t at = start_of_index(stream) + 2;
  const uint64_t unpadded = get_vli(stream, at);
  const bytes file = with_index(stream, start_of_index(stream), {{unpadded, kernel.size()}});
  EXPECT_EQ(file, stream);
  EXPECT_EQ(run_tool(file).output, kernel);
  const unpack_outcome empty = run_tool(empty_stream(stream));
  EXPECT_EQ(empty.status, 0) << empty.message;
  EXPECT_TRUE(empty.output.empty());
}

} // namespace
