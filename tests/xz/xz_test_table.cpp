/*
 * Lists the cases the decoder is tested with and makes the data and the xz stream for each. A row
 * holds only a recipe: row_data turns its kind and size into input bytes, and row_stream packs
 * those with the row's xz arguments. Rows marked as not accepted stand for streams the decoder is
 * expected to refuse. The table and the packed streams live in function-local statics, so they are
 * made on first use and then kept.
 */
#include "tests/xz/xz_test_table.h"

#include <map>

namespace {

// Each name must be unique, because row_stream looks streams up by name alone.
std::vector<table_row> build_table() {
  std::vector<table_row> t;
  const size_t arm_size = 160 * 1024;
  const size_t text_size = 128 * 1024;

  // Check types: only none and CRC-32 are accepted.
  const char *checks[] = {"none", "crc32", "crc64", "sha256"};
  for (const char *c : checks) {
    // The comparison goes by content, not by pointer. For "crc64" it is false, so check_crc64_text
    // and check_crc64_arm both expect a refusal.
    const bool ok = std::string(c) == "none" || std::string(c) == "crc32";
    t.push_back({std::string("check_") + c + "_text", data_text, text_size,
                 std::string("--check=") + c, ok});
    t.push_back({std::string("check_") + c + "_arm", data_arm, arm_size,
                 std::string("--check=") + c + " --arm --lzma2", ok});
  }

  // Filters before LZMA2: only the ARM branch filter, without a start offset.
  t.push_back({"filter_arm", data_arm, arm_size, "--check=crc32 --arm --lzma2=preset=6", true});
  t.push_back({"filter_armthumb", data_arm, arm_size, "--check=crc32 --armthumb --lzma2", false});
  t.push_back({"filter_x86", data_arm, arm_size, "--check=crc32 --x86 --lzma2", false});
  t.push_back({"filter_powerpc", data_arm, arm_size, "--check=crc32 --powerpc --lzma2", false});
  t.push_back({"filter_sparc", data_arm, arm_size, "--check=crc32 --sparc --lzma2", false});
  t.push_back({"filter_ia64", data_arm, arm_size, "--check=crc32 --ia64 --lzma2", false});
  t.push_back({"filter_delta", data_text, text_size, "--check=crc32 --delta=dist=4 --lzma2", false});
  // 4096 is a multiple of four, as the ARM filter requires of an offset, so the refusal is left to
  // the decoder.
  t.push_back({"filter_arm_start_offset", data_arm, arm_size,
               "--check=crc32 --arm=start=4096 --lzma2", false});
  t.push_back({"filter_arm_twice", data_arm, arm_size, "--check=crc32 --arm --arm --lzma2", false});

  // Every preset, with and without the extreme variant.
  for (int p = 0; p <= 9; ++p) {
    t.push_back({"preset_" + std::to_string(p) + "_arm", data_arm, arm_size,
                 "--check=crc32 --arm --lzma2=preset=" + std::to_string(p), true});
    t.push_back({"preset_" + std::to_string(p) + "e_text", data_text, text_size / 2,
                 "--check=none -" + std::to_string(p) + "e", true});
  }

  // Literal context and position bits, small dictionaries, other match finders.
  const char *lzma2_options[][2] = {
      {"lc0_lp2_pb0", "lc=0,lp=2,pb=0"}, {"lc4_lp0_pb2", "lc=4,lp=0,pb=2"},
      {"lc1_lp3_pb4", "lc=1,lp=3,pb=4"}, {"lc0_lp4_pb1", "lc=0,lp=4,pb=1"},
      {"lc2_lp2_pb3", "lc=2,lp=2,pb=3"}, {"dict_4k", "dict=4KiB"},
      {"dict_12k", "dict=12KiB,nice=273"}, {"hc3_fast", "mf=hc3,mode=fast"},
      {"hc4", "mf=hc4"}, {"bt2_nice_273", "mf=bt2,nice=273,depth=0"},
  };
  // LZMA2 allows lc + lp of at most 4, which new entries must keep to; lc1_lp3_pb4 sits at that
  // limit.
  for (const auto &o : lzma2_options) {
    t.push_back({std::string("lzma2_") + o[0] + "_text", data_text, text_size,
                 std::string("--check=crc32 --lzma2=") + o[1], true});
    t.push_back({std::string("lzma2_") + o[0] + "_arm", data_arm, arm_size,
                 std::string("--check=crc32 --arm --lzma2=") + o[1], true});
  }

  // Several blocks per stream, also with sizes left out of the block headers.
  t.push_back({"blocks_text", data_text, text_size, "--check=crc32 --block-size=10000", true});
  // 163840 bytes in blocks of 40000 give four full blocks and a last one of 3840.
  t.push_back({"blocks_arm", data_arm, arm_size, "--check=crc32 --arm --lzma2 --block-size=40000", true});
  t.push_back({"blocks_none", data_text, text_size, "--check=none --block-size=3333", true});
  // xz repeats the last listed size until the data ends: after the four listed blocks, 204800
  // bytes leave 32 more of 4000 and one of 2699.
  t.push_back({"blocks_list", data_mixed, 200 * 1024,
               "--check=crc32 --block-list=1,100,70000,4000", true});
  t.push_back({"blocks_crc64", data_text, text_size, "--check=crc64 --block-size=10000", false});

  // Incompressible data (uncompressed chunks), data that switches between
  // the two, zeros (the longest matches) and tiny inputs.
  t.push_back({"random", data_random, 96 * 1024, "--check=crc32", true});
  // The ARM filter works on four-byte units, so the 3 extra bytes are a tail it must pass through
  // unchanged.
  t.push_back({"random_arm", data_random, 70 * 1024 + 3, "--check=crc32 --arm --lzma2", true});
  t.push_back({"mixed", data_mixed, 500 * 1024, "--check=crc32", true});
  t.push_back({"mixed_arm_blocks", data_mixed, 300 * 1024,
               "--check=none --arm --lzma2 --block-size=100000", true});
  t.push_back({"zeros", data_zeros, 1024 * 1024, "--check=crc32", true});
  // An LZMA2 chunk inflates to at most 2 MiB, so this row needs more than one.
  t.push_back({"zeros_arm", data_zeros, 3 * 1024 * 1024 + 1, "--check=crc32 --arm --lzma2=preset=9", true});
  // The empty rows use text because arm_code takes size 0 to mean all of its code.
  t.push_back({"empty_crc32", data_text, 0, "--check=crc32", true});
  t.push_back({"empty_none", data_text, 0, "--check=none", true});
  t.push_back({"empty_crc64", data_text, 0, "--check=crc64", false});
  t.push_back({"one_byte", data_text, 1, "--check=crc32", true});
  t.push_back({"three_bytes_arm", data_arm, 3, "--check=crc32 --arm --lzma2", true});
  t.push_back({"small_arm", data_arm, 1001, "--check=crc32 --arm --lzma2", true});
  return t;
}

} // namespace

const std::vector<table_row> &decoder_table() {
  // Built on the first call, so static initialisers in other files can use the table whatever
  // their order.
  static const std::vector<table_row> table = build_table();
  return table;
}

bytes row_stream(const table_row &row) {
  static std::map<std::string, bytes> streams;
  auto it = streams.find(row.name);
  if (it == streams.end())
    it = streams.emplace(row.name, xz_compress(row_data(row), row.args)).first;
  // Returns a copy, so a test may alter its stream without changing the cached one.
  return it->second;
}

bytes row_data(const table_row &row) {
  switch (row.kind) {
  case data_arm:
    return arm_code(row.size);
  case data_text:
    return plain_text(row.size);
  case data_zeros:
    return zero_bytes(row.size);
  case data_random:
    return random_bytes(row.size);
  case data_mixed:
    return mixed_bytes(row.size, 160 * 1024);
  }
  return {};
}
