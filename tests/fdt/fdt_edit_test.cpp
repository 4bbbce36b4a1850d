// The editing calls against the reference library: the same results, the
// same header, the same content, and results that the reference's full
// check and dtc accept.
#include <gtest/gtest.h>

#include <string.h>

#include "tests/fdt/fdt_api.h"
#include "tests/fdt/fdt_compare.h"
#include "tests/fdt/fixture_trees.h"

namespace {

class FixtureEdits : public ::testing::TestWithParam<std::string> {};

TEST_P(FixtureEdits, MatchTheReferenceWithRoomToSpare) {
  const tree_buffer tree = buffer_from_bytes(load_fixture(GetParam()));
  ASSERT_GE(tree.size, 40u);
  const mismatches found = compare_edits(tree.data(), 4096);
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST_P(FixtureEdits, MatchTheReferenceWhenRoomRunsOut) {
  const tree_buffer tree = buffer_from_bytes(load_fixture(GetParam()));
  ASSERT_GE(tree.size, 40u);
  for (uint32_t extra : {0u, 16u, 40u, 100u, 180u, 300u}) {
    const mismatches found = compare_edits(tree.data(), extra);
    EXPECT_TRUE(found.empty()) << "extra " << extra << "\n" << joined(found);
  }
}

TEST_P(FixtureEdits, HandoverSequenceMatchesTheReference) {
  const tree_buffer tree = buffer_from_bytes(load_fixture(GetParam()));
  ASSERT_GE(tree.size, 40u);
  const mismatches found = compare_handover_edits(tree.data(), 0x200000);
  EXPECT_TRUE(found.empty()) << joined(found);
}

// The stub's sequence through the image's routines alone; the result must
// be a tree that dtc reads and the reference's full check passes, holding
// what was written.
TEST_P(FixtureEdits, HandoverResultSatisfiesDtc) {
  const tree_buffer old_tree = buffer_from_bytes(load_fixture(GetParam()));
  ASSERT_GE(old_tree.size, 40u);
  const fdt_api &k = kelvo_api;
  tree_buffer tree(0x10000);
  uint8_t *t = tree.data();
  ASSERT_EQ(k.open_into(old_tree.data(), t, 0x10000), 0);
  for (int i = k.num_mem_rsv(t) - 1; i >= 0; --i)
    ASSERT_EQ(k.del_mem_rsv(t, i), 0);
  int chosen = k.subnode_offset(t, 0, "chosen");
  if (chosen < 0)
    chosen = k.add_subnode(t, 0, "chosen");
  ASSERT_GE(chosen, 0);
  static const char args[] = "console=ttyAMA0";
  ASSERT_EQ(k.setprop(t, chosen, "bootargs", args, sizeof args), 0);
  const uint8_t ff[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  ASSERT_EQ(k.setprop(t, k.path_offset(t, "/chosen"), "kelvo,uefi-mmap-start", ff, 8), 0);
  ASSERT_EQ(k.pack(t), 0);
  const uint32_t packed = read_be32(t + 4);
  const uint8_t start[8] = {0, 0, 0, 0, 0x5e, 0x12, 0x30, 0};
  ASSERT_EQ(k.setprop_inplace(t, k.path_offset(t, "/chosen"), "kelvo,uefi-mmap-start", start, 8), 0);
  EXPECT_EQ(read_be32(t + 4), packed);
  EXPECT_EQ(k.num_mem_rsv(t), 0);
  EXPECT_EQ(reference_check_full(t, packed), 0);
  EXPECT_EQ(dtc_accepts(t, packed), 0);
  int len = 0;
  const void *value = k.getprop(t, k.path_offset(t, "/chosen"), "kelvo,uefi-mmap-start", &len);
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(len, 8);
  EXPECT_EQ(memcmp(value, start, 8), 0);
  // The reference reads the same value at the same place.
  int ref_len = 0;
  EXPECT_EQ(libfdt_api.getprop(t, libfdt_api.path_offset(t, "/chosen"), "kelvo,uefi-mmap-start", &ref_len),
            value);
  EXPECT_EQ(ref_len, 8);
}

TEST_P(FixtureEdits, DamagedCopiesEditAsTheReferenceEditsThem) {
  const std::vector<uint8_t> original = load_fixture(GetParam());
  ASSERT_GE(original.size(), 40u);
  int failing = 0, edited = 0;
  std::string report;
  // Every copy the reference would edit, or an even spread of 160 of them
  // on the larger fixtures.
  std::vector<damaged_tree> copies;
  for (damaged_tree &copy : damaged_copies(original)) {
    const tree_buffer tree = buffer_from_bytes(copy.bytes);
    if (libfdt_api.check_header(tree.data()) == 0 && read_be32(tree.data() + 20) >= 16)
      copies.push_back(std::move(copy));
  }
  const size_t stride = copies.size() / 160 + 1;
  for (size_t i = 0; i < copies.size(); i += stride) {
    const damaged_tree &copy = copies[i];
    const tree_buffer tree = buffer_from_bytes(copy.bytes);
    ++edited;
    const mismatches found = compare_edits(tree.data(), 512);
    if (!found.empty() && ++failing <= 3)
      report += copy.what + ":\n" + joined(found);
  }
  EXPECT_GT(edited, 10);
  EXPECT_EQ(failing, 0) << report;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureEdits, ::testing::ValuesIn(fixture_names()));

// The fuzz target's seed corpus, inputs it once failed on among them, checked
// as the fuzz target checks them.
TEST(Corpus, EveryBlobReadsAndEditsAsTheReference) {
  const std::vector<corpus_blob> blobs = load_corpus();
  EXPECT_GT(blobs.size(), 10u);
  for (const corpus_blob &blob : blobs) {
    ASSERT_GE(blob.bytes.size(), 40u) << blob.name;
    tree_buffer tree = buffer_from_bytes(blob.bytes);
    const mismatches found = compare_blob(tree.data(), tree.size);
    EXPECT_TRUE(found.empty()) << blob.name << "\n" << joined(found);
  }
}

// A node offset inside a property's value, where the value's words read as
// an empty node: the reference edits there and, though its full check still
// passes, the property has lost its last word to the new one's token; the
// image's routines refuse the offset. The differential probes expect that.
TEST(StrayNodeOffset, TheReferenceCutsAValueTheImageKeeps) {
  const std::vector<uint8_t> compiled = compile_dts("/dts-v1/;\n/ { a = <1 0 4>; };\n");
  ASSERT_FALSE(compiled.empty());
  const int stray = 20; // the value's first word, 1: a start token
  const uint8_t cells[12] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4};
  for (const fdt_api *api : {&kelvo_api, &libfdt_api}) {
    tree_buffer t(4096);
    ASSERT_EQ(api->open_into(buffer_from_bytes(compiled).data(), t.data(), 4096), 0);
    const int result = api->setprop(t.data(), stray, "x", "abcd", 4);
    int len = 0;
    const void *value = api->getprop(t.data(), 0, "a", &len);
    ASSERT_EQ(len, 12) << api->name;
    if (api == &kelvo_api) {
      EXPECT_EQ(result, -4);
      EXPECT_EQ(memcmp(value, cells, 12), 0);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_NE(memcmp(value, cells, 12), 0);
    }
  }
  // The probes at the fixed offset 4, which here lies in the length word
  // of a 1-byte property outside any node.
  const std::string names("a\0", 2);
  const tree_buffer hand_made = buffer_from_bytes(tree_from_structure({3, 1, 0, 4, 9}, names, 256));
  const mismatches found = compare_edits(hand_made.data(), 256);
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(EmptyTree, HandoverSequenceMatchesTheReference) {
  const mismatches found = compare_handover_edits(nullptr, 0x200000);
  EXPECT_TRUE(found.empty()) << joined(found);
}

TEST(EmptyTree, SameBytesAsTheReference) {
  for (int size : {-1, 0, 40, 79, 80, 81, 100, 4096}) {
    tree_buffer mine(4096), ref(4096);
    memset(mine.data(), 0xa5, 4096);
    memset(ref.data(), 0xa5, 4096);
    const int result = kelvo_api.create_empty_tree(mine.data(), size);
    EXPECT_EQ(result, libfdt_api.create_empty_tree(ref.data(), size)) << "size " << size;
    if (result == 0) {
      EXPECT_EQ(memcmp(mine.data(), ref.data(), 4096), 0) << "size " << size;
    } else {
      // The reference leaves a half-made header behind; the image's
      // routine leaves the buffer alone.
      tree_buffer untouched(4096);
      memset(untouched.data(), 0xa5, 4096);
      EXPECT_EQ(memcmp(mine.data(), untouched.data(), 4096), 0) << "size " << size;
    }
  }
  tree_buffer tree(256);
  ASSERT_EQ(kelvo_api.create_empty_tree(tree.data(), 256), 0);
  EXPECT_EQ(reference_check_full(tree.data(), 256), 0);
  EXPECT_EQ(dtc_accepts(tree.data(), 256), 0);
}

} // namespace
