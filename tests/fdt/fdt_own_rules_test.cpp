// Where the image's routines go their own way on purpose: blobs they read
// that the reference refuses, and hostile or mistaken input that they refuse
// where the reference would recurse for ever or damage the tree. None of
// these call the reference on such input.
#include <gtest/gtest.h>

#include <string.h>

#include "tests/fdt/fdt_api.h"
#include "tests/fdt/fdt_compare.h"
#include "tests/fdt/fixture_trees.h"
#include "tests/support/guarded_memory.h"

namespace {

const fdt_api &k = kelvo_api;
constexpr int notfound = -1, nospace = -3, badoffset = -4, badpath = -5, truncated = -8, badmagic = -9,
              badversion = -10;

TEST(OwnRules, ReadsATreeAtAnyAddress) {
  const std::vector<uint8_t> blob = load_fixture("nested");
  ASSERT_FALSE(blob.empty());
  const tree_buffer aligned = buffer_from_bytes(blob);
  for (size_t shift : {1u, 2u, 4u}) {
    tree_buffer moved(blob.size() + shift);
    uint8_t *t = moved.data() + shift;
    memcpy(t, blob.data(), blob.size());
    EXPECT_EQ(k.check_header(t), 0) << shift;
    const int serial = k.path_offset(t, "/soc/bus@10000000/serial@2000");
    EXPECT_EQ(serial, k.path_offset(aligned.data(), "/soc/bus@10000000/serial@2000"));
    int len = 0;
    const void *status = k.getprop(t, serial, "status", &len);
    ASSERT_NE(status, nullptr);
    EXPECT_STREQ(static_cast<const char *>(status), "disabled");
    tree_buffer out(blob.size() + 256 + shift);
    EXPECT_EQ(k.open_into(t, out.data() + shift, static_cast<int>(blob.size() + 256)), 0);
    EXPECT_EQ(k.setprop(out.data() + shift, 0, "kelvo,x", "abc", 4), 0);
    EXPECT_EQ(k.pack(out.data() + shift), 0);
  }
}

TEST(OwnRules, VersionsBefore16AreRefused) {
  std::vector<uint8_t> blob = load_fixture("nested_v16");
  ASSERT_FALSE(blob.empty());
  write_be32(&blob[20], 15);
  const tree_buffer t = buffer_from_bytes(blob);
  EXPECT_EQ(k.check_header(t.data()), badversion);
  EXPECT_EQ(k.path_offset(t.data(), "/chosen"), badversion);
  EXPECT_EQ(k.next_node(t.data(), -1, nullptr), badversion);
}

TEST(OwnRules, SequentialWriteBlobsAreRefused) {
  std::vector<uint8_t> blob = load_fixture("nested");
  write_be32(&blob[0], 0x2ff20112);
  const tree_buffer t = buffer_from_bytes(blob);
  EXPECT_EQ(k.check_header(t.data()), badmagic);
  EXPECT_EQ(k.path_offset(t.data(), "/"), badmagic);
}

TEST(OwnRules, AnAliasMustNameAnAbsolutePath) {
  const tree_buffer t = buffer_from_bytes(compile_dts(
      "/dts-v1/;\n/ { aliases { self = \"self\"; loop-a = \"loop-b\"; loop-b = \"loop-a\"; good = \"/node\";"
      " unterminated = [2f 6e 6f 64 65]; empty = [];\n}; node { leaf { }; }; };\n"));
  ASSERT_GT(t.size, 0u);
  const int node = k.path_offset(t.data(), "/node");
  ASSERT_GT(node, 0);
  EXPECT_EQ(k.path_offset(t.data(), "good"), node);
  EXPECT_EQ(k.path_offset(t.data(), "good/leaf"), k.path_offset(t.data(), "/node/leaf"));
  EXPECT_EQ(k.path_offset(t.data(), "self"), badpath);
  EXPECT_EQ(k.path_offset(t.data(), "loop-a/x"), badpath);
  EXPECT_EQ(k.path_offset(t.data(), "unterminated"), badpath);
  EXPECT_EQ(k.path_offset(t.data(), "empty"), badpath);
}

TEST(OwnRules, NegativeReservationIndexIsNotFound) {
  tree_buffer t(4096);
  ASSERT_EQ(k.open_into(buffer_from_bytes(load_fixture("memreserve")).data(), t.data(), 4096), 0);
  const std::vector<uint64_t> before = t.words;
  EXPECT_EQ(k.del_mem_rsv(t.data(), -1), notfound);
  EXPECT_EQ(k.del_mem_rsv(t.data(), -100), notfound);
  EXPECT_TRUE(t.words == before);
  EXPECT_EQ(k.num_mem_rsv(t.data()), 3);
}

TEST(OwnRules, NoChildUnderANegativeParent) {
  tree_buffer t(4096);
  ASSERT_EQ(k.open_into(buffer_from_bytes(load_fixture("nested")).data(), t.data(), 4096), 0);
  const std::vector<uint64_t> before = t.words;
  EXPECT_EQ(k.add_subnode(t.data(), -1, "x"), badoffset);
  EXPECT_EQ(k.add_subnode(t.data(), -5, "x"), badpath); // an error offset passes through
  EXPECT_TRUE(t.words == before);
}

TEST(OwnRules, NegativeBufferSizes) {
  const tree_buffer src = buffer_from_bytes(load_fixture("nested"));
  tree_buffer t(4096);
  EXPECT_EQ(k.open_into(src.data(), t.data(), -1), nospace);
  EXPECT_EQ(k.create_empty_tree(t.data(), -80), nospace);
  EXPECT_EQ(k.setprop(t.data(), 0, "x", "y", -4), k.check_header(t.data()) == 0 ? nospace : k.check_header(t.data()));
}

// The exact room an edit needs is enough, one byte less is refused and the
// tree stays as it was.
TEST(OwnRules, EditsUseExactlyTheRoomTheyNeed) {
  const tree_buffer src = buffer_from_bytes(load_fixture("nested"));
  const uint32_t total = read_be32(src.data() + 4);
  // A new property of 5 bytes with a new name of 9 + 1 bytes: 12 + 8 + 10.
  const uint32_t need = 12 + 8 + 10;
  for (uint32_t room : {need - 1, need}) {
    tree_buffer t(total + room);
    ASSERT_EQ(k.open_into(src.data(), t.data(), static_cast<int>(total + room)), 0);
    const std::vector<uint64_t> before = t.words;
    const int result = k.setprop(t.data(), 0, "kelvo,new", "12345", 5);
    if (room < need) {
      EXPECT_EQ(result, nospace);
      EXPECT_TRUE(t.words == before);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(reference_check_full(t.data(), total + room), 0);
    }
  }
  // A new node "n@1": begin token, name padded to 4, end token.
  for (uint32_t room : {11u, 12u}) {
    tree_buffer t(total + room);
    ASSERT_EQ(k.open_into(src.data(), t.data(), static_cast<int>(total + room)), 0);
    const std::vector<uint64_t> before = t.words;
    const int result = k.add_subnode(t.data(), 0, "n@1");
    if (room < 12) {
      EXPECT_EQ(result, nospace);
      EXPECT_TRUE(t.words == before);
    } else {
      EXPECT_GT(result, 0);
      EXPECT_EQ(reference_check_full(t.data(), total + room), 0);
    }
  }
}

TEST(OwnRules, NewPaddingIsZero) {
  tree_buffer t(4096);
  ASSERT_EQ(k.open_into(buffer_from_bytes(load_fixture("nested")).data(), t.data(), 4096), 0);
  // Leave stale bytes where the padding will go: grow a value, then shrink it.
  ASSERT_EQ(k.setprop(t.data(), 0, "model", "0123456789abcdef", 16), 0);
  ASSERT_EQ(k.setprop(t.data(), 0, "model", "xyz", 3), 0);
  int len = 0;
  const uint8_t *value = static_cast<const uint8_t *>(k.getprop(t.data(), 0, "model", &len));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(value[3], 0);
  const int node = k.add_subnode(t.data(), 0, "abcde");
  ASSERT_GT(node, 0);
  EXPECT_EQ(memcmp(t.data() + read_be32(t.data() + 8) + node + 4, "abcde\0\0\0", 8), 0);
}

// Four bytes inside a token can read as a node's start token: the first
// word of the value <1 0 4> (a start token with an empty name, then a nop
// and an end token), or the length word of a 1-byte property. An edit there
// would cut the property round it apart, so the editing calls call such an
// offset bad and leave the tree alone. Past the end token the bytes are no
// part of the tree, and an edit there leaves the tree whole.
TEST(OwnRules, NoEditAtAnOffsetInsideAToken) {
  const std::vector<uint8_t> compiled = compile_dts("/dts-v1/;\n/ { a = <1 0 4>; };\n");
  ASSERT_FALSE(compiled.empty());
  std::vector<uint8_t> opened(4096);
  tree_buffer staging(4096);
  ASSERT_EQ(k.open_into(buffer_from_bytes(compiled).data(), staging.data(), 4096), 0);
  memcpy(opened.data(), staging.data(), 4096);
  struct stray_case {
    const char *what;
    std::vector<uint8_t> blob;
    int offset;
    bool refused;
  };
  // Root: start token and empty name at 0 and 4; "a": token at 8, length
  // 12 and name offset at 12 and 16, value at 20.
  const std::string names("a\0", 2);
  const stray_case cases[] = {
      {"in a property's value", opened, 20, true},
      {"in the length word of a property outside any node", tree_from_structure({3, 1, 0, 4, 9}, names, 256), 4,
       true},
      {"past the end token", tree_from_structure({9, 1, 0, 2, 9}, names, 256), 4, false},
  };
  for (const stray_case &c : cases) {
    tree_buffer t = buffer_from_bytes(c.blob);
    const uint32_t total = read_be32(t.data() + 4);
    ASSERT_EQ(reference_check_full(t.data(), total), 0) << c.what;
    ASSERT_EQ(read_be32(t.data() + read_be32(t.data() + 8) + c.offset), 1u) << c.what;
    const std::vector<uint64_t> before = t.words;
    if (c.refused) {
      EXPECT_EQ(k.setprop(t.data(), c.offset, "x", "abcd", 4), badoffset) << c.what;
      EXPECT_EQ(k.add_subnode(t.data(), c.offset, "x"), badoffset) << c.what;
      EXPECT_EQ(k.setprop_inplace(t.data(), c.offset, "a", "abcd", 4), badoffset) << c.what;
      EXPECT_TRUE(t.words == before) << c.what;
    } else {
      EXPECT_EQ(k.setprop(t.data(), c.offset, "x", "abcd", 4), 0) << c.what;
      EXPECT_EQ(reference_check_full(t.data(), total), 0) << c.what;
    }
  }
  // The tree's own nodes are edited as ever, and the value stays whole.
  tree_buffer t = buffer_from_bytes(opened);
  ASSERT_EQ(k.setprop(t.data(), 0, "x", "abcd", 4), 0);
  EXPECT_GT(k.add_subnode(t.data(), 0, "child"), 0);
  EXPECT_EQ(reference_check_full(t.data(), 4096), 0);
  int len = 0;
  const uint8_t *value = static_cast<const uint8_t *>(k.getprop(t.data(), 0, "a", &len));
  const uint8_t cells[12] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4};
  ASSERT_EQ(len, 12);
  EXPECT_EQ(memcmp(value, cells, 12), 0);
}

TEST(OwnRules, HostileSizesAreRefused) {
  std::vector<uint8_t> blob = load_fixture("nested");
  write_be32(&blob[4], 0x80000000u);
  tree_buffer t = buffer_from_bytes(blob);
  EXPECT_EQ(k.check_header(t.data()), truncated);
  int len = 0;
  EXPECT_EQ(k.getprop(t.data(), 0, "model", &len), nullptr);
  EXPECT_EQ(len, truncated);
}

// Every block may be as large as the whole tree and they may overlap, so the
// room a fresh layout needs can pass 2^32: summed in 32 bits it would wrap
// round to a few bytes, pass the room check and the copies would run far
// past the buffer. Each tree declares 2 GiB (mapped; zeros past its header
// and reservations) and passes the header check; the buffer of 1 MiB ends
// at an inaccessible page.
TEST(OwnRules, BlocksWhoseSizesAddUpPast4GiBFitNoBuffer) {
  struct wrap_case {
    const char *what;
    uint32_t reservations, struct_size, strings_size;
  };
  const wrap_case cases[] = {
      {"the sum wraps round to 4102 bytes", 258, 0x7fffffd7, 0x7fffffd7},
      {"the sum wraps round to 0", 2, 0x7fffffd7, 0x7fffffd1},
  };
  constexpr uint32_t total = 0x7fffffff;
  constexpr int room = 1 << 20;
  guarded_region out = guarded_map(room);
  ASSERT_NE(out.data, nullptr);
  for (const wrap_case &c : cases) {
    guarded_region tree = guarded_map(total);
    ASSERT_NE(tree.data, nullptr);
    uint8_t *t = tree.data;
    const uint32_t header[10] = {0xd00dfeed, total, 40, 40, 40, 17, 16, 0, c.strings_size, c.struct_size};
    for (int i = 0; i < 10; ++i)
      write_be32(t + 4 * i, header[i]);
    for (uint32_t i = 0; i < c.reservations; ++i)
      write_be32(t + 40 + 16 * i + 12, 1); // a size of 1: the terminating entry is the zeros after them
    EXPECT_EQ(k.check_header(t), 0) << c.what;
    EXPECT_EQ(k.num_mem_rsv(t), static_cast<int>(c.reservations)) << c.what;
    EXPECT_EQ(k.open_into(t, out.data, room), nospace) << c.what;
    EXPECT_EQ(k.open_into(t, t, static_cast<int>(total)), nospace) << c.what;
    guarded_unmap(&tree);
  }
  guarded_unmap(&out);
}

} // namespace
